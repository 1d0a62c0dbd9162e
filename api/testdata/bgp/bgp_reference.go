// Reads lines "<type>\t<json>", decodes each JSON text into a record of that type and writes it
// back with encoding/json, one line per input line. The records mirror the BGP configuration,
// peer and filter kinds and the kube-controllers configuration kind: the same shapes, keys and
// omit rules. AS numbers read from numbers or plain or dotted texts and write as numbers;
// durations read and write Go's duration text.
// Compiled together with platform/k8s/meta/testdata/meta_types.go (the object frame) and
// api/numorstring/testdata/numorstring_types.go (number-or-string values).
package main

import ()

type BGPPassword struct {
	SecretKeyRef *SecretKeySelector `json:"secretKeyRef,omitempty"`
}

type ServiceClusterIPBlock struct {
	CIDR string `json:"cidr,omitempty"`
}
type ServiceExternalIPBlock struct {
	CIDR string `json:"cidr,omitempty"`
}
type ServiceLoadBalancerIPBlock struct {
	CIDR string `json:"cidr,omitempty"`
}

type Community struct {
	Name  string `json:"name,omitempty"`
	Value string `json:"value,omitempty"`
}

type PrefixAdvertisement struct {
	CIDR        string   `json:"cidr,omitempty"`
	Communities []string `json:"communities,omitempty"`
}

type BGPConfigurationSpec struct {
	LogSeverityScreen              string                       `json:"logSeverityScreen,omitempty"`
	NodeToNodeMeshEnabled          *bool                        `json:"nodeToNodeMeshEnabled,omitempty"`
	ASNumber                       *ASNumber                    `json:"asNumber,omitempty"`
	ServiceLoadBalancerIPs         []ServiceLoadBalancerIPBlock `json:"serviceLoadBalancerIPs,omitempty"`
	ServiceExternalIPs             []ServiceExternalIPBlock     `json:"serviceExternalIPs,omitempty"`
	ServiceClusterIPs              []ServiceClusterIPBlock      `json:"serviceClusterIPs,omitempty"`
	ServiceLoadBalancerAggregation *string                      `json:"serviceLoadBalancerAggregation,omitempty"`
	Communities                    []Community                  `json:"communities,omitempty"`
	PrefixAdvertisements           []PrefixAdvertisement        `json:"prefixAdvertisements,omitempty"`
	ListenPort                     uint16                       `json:"listenPort,omitempty"`
	NodeMeshPassword               *BGPPassword                 `json:"nodeMeshPassword,omitempty"`
	NodeMeshMaxRestartTime         *Duration                    `json:"nodeMeshMaxRestartTime,omitempty"`
	BindMode                       *string                      `json:"bindMode,omitempty"`
	IgnoredInterfaces              []string                     `json:"ignoredInterfaces,omitempty"`
	LocalWorkloadPeeringIPV4       string                       `json:"localWorkloadPeeringIPV4,omitempty"`
	LocalWorkloadPeeringIPV6       string                       `json:"localWorkloadPeeringIPV6,omitempty"`
	ProgramClusterRoutes           *string                      `json:"programClusterRoutes,omitempty"`
	IPv4NormalRoutePriority        *int                         `json:"ipv4NormalRoutePriority,omitempty"`
	IPv6NormalRoutePriority        *int                         `json:"ipv6NormalRoutePriority,omitempty"`
}

type BGPConfiguration struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata"`
	Spec       BGPConfigurationSpec `json:"spec"`
}

type BGPPeerSpec struct {
	Node                     string       `json:"node,omitempty"`
	NodeSelector             string       `json:"nodeSelector,omitempty"`
	PeerIP                   string       `json:"peerIP,omitempty"`
	ASNumber                 ASNumber     `json:"asNumber,omitempty"`
	LocalASNumber            *ASNumber    `json:"localASNumber,omitempty"`
	PeerSelector             string       `json:"peerSelector,omitempty"`
	KeepOriginalNextHop      bool         `json:"keepOriginalNextHop,omitempty"`
	NextHopMode              *string      `json:"nextHopMode,omitempty"`
	Password                 *BGPPassword `json:"password,omitempty"`
	SourceAddress            string       `json:"sourceAddress,omitempty"`
	MaxRestartTime           *Duration    `json:"maxRestartTime,omitempty"`
	KeepaliveTime            *Duration    `json:"keepaliveTime,omitempty"`
	NumAllowedLocalASNumbers *int32       `json:"numAllowedLocalASNumbers,omitempty"`
	TTLSecurity              *uint8       `json:"ttlSecurity,omitempty"`
	ReachableBy              string       `json:"reachableBy,omitempty"`
	Filters                  []string     `json:"filters,omitempty"`
	LocalWorkloadSelector    string       `json:"localWorkloadSelector,omitempty"`
	ReversePeering           *string      `json:"reversePeering,omitempty"`
}

type BGPPeer struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata"`
	Spec       BGPPeerSpec `json:"spec"`
}

type BGPPeerList struct {
	TypeMeta `json:",inline"`
	ListMeta `json:"metadata"`
	Items    []BGPPeer `json:"items"`
}

type BGPFilterPrefixLength struct {
	Min *int32 `json:"min,omitempty"`
	Max *int32 `json:"max,omitempty"`
}

type BGPFilterCommunityMatch struct {
	Values []string `json:"values"`
}

type BGPFilterAddCommunity struct {
	Value *string `json:"value"`
}

type BGPFilterPrependASPath struct {
	Prefix []ASNumber `json:"prefix"`
}

type BGPFilterSetPriority struct {
	Value *int `json:"value"`
}

type BGPFilterOperation struct {
	AddCommunity  *BGPFilterAddCommunity  `json:"addCommunity,omitempty"`
	PrependASPath *BGPFilterPrependASPath `json:"prependASPath,omitempty"`
	SetPriority   *BGPFilterSetPriority   `json:"setPriority,omitempty"`
}

type BGPFilterRule struct {
	CIDR          string                   `json:"cidr,omitempty"`
	PrefixLength  *BGPFilterPrefixLength   `json:"prefixLength,omitempty"`
	Source        string                   `json:"source,omitempty"`
	Interface     string                   `json:"interface,omitempty"`
	MatchOperator string                   `json:"matchOperator,omitempty"`
	PeerType      string                   `json:"peerType,omitempty"`
	Communities   *BGPFilterCommunityMatch `json:"communities,omitempty"`
	ASPathPrefix  []ASNumber               `json:"asPathPrefix,omitempty"`
	Priority      *int                     `json:"priority,omitempty"`
	Action        string                   `json:"action"`
	Operations    []BGPFilterOperation     `json:"operations,omitempty"`
}

type BGPFilterSpec struct {
	ExportV4 []BGPFilterRule `json:"exportV4,omitempty"`
	ImportV4 []BGPFilterRule `json:"importV4,omitempty"`
	ExportV6 []BGPFilterRule `json:"exportV6,omitempty"`
	ImportV6 []BGPFilterRule `json:"importV6,omitempty"`
}

type BGPFilter struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata"`
	Spec       BGPFilterSpec `json:"spec"`
}

type Template struct {
	GenerateName     string            `json:"generateName,omitempty"`
	InterfaceCIDRs   []string          `json:"interfaceCIDRs,omitempty"`
	InterfacePattern string            `json:"interfacePattern,omitempty"`
	Labels           map[string]string `json:"labels,omitempty"`
	Annotations      map[string]string `json:"annotations,omitempty"`
	NodeSelector     string            `json:"nodeSelector,omitempty"`
}

type AutoHostEndpointConfig struct {
	AutoCreate                string     `json:"autoCreate,omitempty"`
	CreateDefaultHostEndpoint string     `json:"createDefaultHostEndpoint,omitempty"`
	Templates                 []Template `json:"templates,omitempty"`
}

type NodeControllerConfig struct {
	ReconcilerPeriod *Duration               `json:"reconcilerPeriod,omitempty"`
	SyncLabels       string                  `json:"syncLabels,omitempty"`
	HostEndpoint     *AutoHostEndpointConfig `json:"hostEndpoint,omitempty"`
	LeakGracePeriod  *Duration               `json:"leakGracePeriod,omitempty"`
}

type ReconcilerOnlyConfig struct {
	ReconcilerPeriod *Duration `json:"reconcilerPeriod,omitempty"`
}

type LoadBalancerControllerConfig struct {
	AssignIPs string `json:"assignIPs,omitempty"`
}

type MigrationControllerConfig struct {
	PolicyNameMigrator string `json:"policyNameMigrator,omitempty"`
}

type ControllersConfig struct {
	Node             *NodeControllerConfig         `json:"node,omitempty"`
	Policy           *ReconcilerOnlyConfig         `json:"policy,omitempty"`
	WorkloadEndpoint *ReconcilerOnlyConfig         `json:"workloadEndpoint,omitempty"`
	ServiceAccount   *ReconcilerOnlyConfig         `json:"serviceAccount,omitempty"`
	Namespace        *ReconcilerOnlyConfig         `json:"namespace,omitempty"`
	LoadBalancer     *LoadBalancerControllerConfig `json:"loadBalancer,omitempty"`
	Migration        *MigrationControllerConfig    `json:"migration,omitempty"`
}

type KubeControllersConfigurationSpec struct {
	LogSeverityScreen      string            `json:"logSeverityScreen,omitempty"`
	HealthChecks           string            `json:"healthChecks,omitempty"`
	EtcdV3CompactionPeriod *Duration         `json:"etcdV3CompactionPeriod,omitempty"`
	PrometheusMetricsPort  *int              `json:"prometheusMetricsPort,omitempty"`
	Controllers            ControllersConfig `json:"controllers"`
	DebugProfilePort       *int32            `json:"debugProfilePort,omitempty"`
	DebugProfileHost       *string           `json:"debugProfileHost,omitempty"`
}

type KubeControllersConfigurationStatus struct {
	RunningConfig   *KubeControllersConfigurationSpec `json:"runningConfig,omitempty"`
	EnvironmentVars map[string]string                 `json:"environmentVars,omitempty"`
}

type KubeControllersConfiguration struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata"`
	Spec       KubeControllersConfigurationSpec   `json:"spec"`
	Status     KubeControllersConfigurationStatus `json:"status"`
}

func main() {
	reencodeLines(func(typ string) interface{} {
		switch typ {
		case "BGPConfiguration":
			return &BGPConfiguration{}
		case "BGPPeer":
			return &BGPPeer{}
		case "BGPPeerList":
			return &BGPPeerList{}
		case "BGPFilter":
			return &BGPFilter{}
		case "KubeControllersConfiguration":
			return &KubeControllersConfiguration{}
		}
		return nil
	})
}
