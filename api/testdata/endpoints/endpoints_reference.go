// Reads lines "<type>\t<json>", decodes each JSON text into a record of that type and writes
// it back with encoding/json, one line per input line. The records mirror the host-endpoint,
// cluster-information and node-status kinds with their frames.
// Compiled together with platform/k8s/meta/testdata/meta_types.go (the object frame) and
// api/numorstring/testdata/numorstring_types.go (number-or-string values).
package main

import ()

type EndpointPort struct {
	Name     string   `json:"name"`
	Protocol Protocol `json:"protocol"`
	Port     uint16   `json:"port"`
}

type HostEndpointSpec struct {
	Node          string         `json:"node,omitempty"`
	InterfaceName string         `json:"interfaceName,omitempty"`
	ExpectedIPs   []string       `json:"expectedIPs,omitempty"`
	Profiles      []string       `json:"profiles,omitempty"`
	Ports         []EndpointPort `json:"ports,omitempty"`
}

type HostEndpoint struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       HostEndpointSpec `json:"spec,omitempty"`
}

type HostEndpointList struct {
	TypeMeta `json:",inline"`
	ListMeta `json:"metadata"`
	Items    []HostEndpoint `json:"items"`
}

type ClusterInformationSpec struct {
	ClusterGUID    string `json:"clusterGUID,omitempty"`
	ClusterType    string `json:"clusterType,omitempty"`
	NerovaVersion  string `json:"nerovaVersion,omitempty"`
	DatastoreReady *bool  `json:"datastoreReady,omitempty"`
	Variant        string `json:"variant,omitempty"`
}

type ClusterInformation struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       ClusterInformationSpec `json:"spec,omitempty"`
}

type ClusterInformationList struct {
	TypeMeta `json:",inline"`
	ListMeta `json:"metadata"`
	Items    []ClusterInformation `json:"items"`
}

type NerovaNodeStatusSpec struct {
	Node                string   `json:"node,omitempty"`
	Classes             []string `json:"classes,omitempty"`
	UpdatePeriodSeconds *uint32  `json:"updatePeriodSeconds,omitempty"`
}

type BGPDaemonStatus struct {
	State                   string `json:"state,omitempty"`
	Version                 string `json:"version,omitempty"`
	RouterID                string `json:"routerID,omitempty"`
	LastBootTime            string `json:"lastBootTime,omitempty"`
	LastReconfigurationTime string `json:"lastReconfigurationTime,omitempty"`
}

type NerovaNodeAgentStatus struct {
	BIRDV4 BGPDaemonStatus `json:"birdV4"`
	BIRDV6 BGPDaemonStatus `json:"birdV6"`
}

type NerovaNodePeer struct {
	PeerIP string `json:"peerIP,omitempty"`
	Type   string `json:"type,omitempty"`
	State  string `json:"state,omitempty"`
	Since  string `json:"since,omitempty"`
}

type NerovaNodeBGPStatus struct {
	NumberEstablishedV4    int64            `json:"numberEstablishedV4"`
	NumberNotEstablishedV4 int64            `json:"numberNotEstablishedV4"`
	NumberEstablishedV6    int64            `json:"numberEstablishedV6"`
	NumberNotEstablishedV6 int64            `json:"numberNotEstablishedV6"`
	PeersV4                []NerovaNodePeer `json:"peersV4,omitempty"`
	PeersV6                []NerovaNodePeer `json:"peersV6,omitempty"`
}

type NerovaNodeRouteLearnedFrom struct {
	SourceType string `json:"sourceType,omitempty"`
	PeerIP     string `json:"peerIP,omitempty"`
}

type NerovaNodeRoute struct {
	Type        string                     `json:"type,omitempty"`
	Destination string                     `json:"destination,omitempty"`
	Gateway     string                     `json:"gateway,omitempty"`
	Interface   string                     `json:"interface,omitempty"`
	LearnedFrom NerovaNodeRouteLearnedFrom `json:"learnedFrom,omitempty"`
}

type NerovaNodeBGPRouteStatus struct {
	RoutesV4 []NerovaNodeRoute `json:"routesV4,omitempty"`
	RoutesV6 []NerovaNodeRoute `json:"routesV6,omitempty"`
}

type NerovaNodeStatusStatus struct {
	LastUpdated Time                     `json:"lastUpdated,omitempty"`
	Agent       NerovaNodeAgentStatus    `json:"agent,omitempty"`
	BGP         NerovaNodeBGPStatus      `json:"bgp,omitempty"`
	Routes      NerovaNodeBGPRouteStatus `json:"routes,omitempty"`
}

type NerovaNodeStatus struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       NerovaNodeStatusSpec   `json:"spec,omitempty"`
	Status     NerovaNodeStatusStatus `json:"status,omitempty"`
}

type NerovaNodeStatusList struct {
	TypeMeta `json:",inline"`
	ListMeta `json:"metadata"`
	Items    []NerovaNodeStatus `json:"items"`
}

func main() {
	reencodeLines(func(typ string) interface{} {
		switch typ {
		case "HostEndpoint":
			return &HostEndpoint{}
		case "HostEndpointList":
			return &HostEndpointList{}
		case "ClusterInformation":
			return &ClusterInformation{}
		case "ClusterInformationList":
			return &ClusterInformationList{}
		case "NerovaNodeStatus":
			return &NerovaNodeStatus{}
		case "NerovaNodeStatusList":
			return &NerovaNodeStatusList{}
		case "NerovaNodeRoute":
			return &NerovaNodeRoute{}
		}
		return nil
	})
}
