// Mirrors of the cluster network-policy records with the JSON tags of the API's types. Reads
// lines "<type>\t<json>", decodes each into that type and prints it encoded again, one per
// line. Compiled together with platform/k8s/meta/testdata/meta_types.go.
package main

import ()

type NamespacedPod struct {
	NamespaceSelector LabelSelector `json:"namespaceSelector"`
	PodSelector       LabelSelector `json:"podSelector"`
}

type ClusterNetworkPolicySubject struct {
	Namespaces *LabelSelector `json:"namespaces,omitempty"`
	Pods       *NamespacedPod `json:"pods,omitempty"`
}

type PortRange struct {
	Start int32 `json:"start"`
	End   int32 `json:"end"`
}

type Port struct {
	Number int32      `json:"number,omitempty"`
	Range  *PortRange `json:"range,omitempty"`
}

type ProtocolPort struct {
	DestinationPort *Port `json:"destinationPort,omitempty"`
}

type ClusterNetworkPolicyProtocol struct {
	TCP                  *ProtocolPort `json:"tcp,omitempty"`
	UDP                  *ProtocolPort `json:"udp,omitempty"`
	SCTP                 *ProtocolPort `json:"sctp,omitempty"`
	DestinationNamedPort string        `json:"destinationNamedPort,omitempty"`
}

type ClusterNetworkPolicyIngressPeer struct {
	Namespaces *LabelSelector `json:"namespaces,omitempty"`
	Pods       *NamespacedPod `json:"pods,omitempty"`
}

type ClusterNetworkPolicyEgressPeer struct {
	Namespaces  *LabelSelector `json:"namespaces,omitempty"`
	Pods        *NamespacedPod `json:"pods,omitempty"`
	Nodes       *LabelSelector `json:"nodes,omitempty"`
	Networks    []string       `json:"networks,omitempty"`
	DomainNames []string       `json:"domainNames,omitempty"`
}

type ClusterNetworkPolicyIngressRule struct {
	Name      string                            `json:"name,omitempty"`
	Action    string                            `json:"action"`
	From      []ClusterNetworkPolicyIngressPeer `json:"from"`
	Protocols []ClusterNetworkPolicyProtocol    `json:"protocols,omitempty"`
}

type ClusterNetworkPolicyEgressRule struct {
	Name      string                           `json:"name,omitempty"`
	Action    string                           `json:"action"`
	To        []ClusterNetworkPolicyEgressPeer `json:"to"`
	Protocols []ClusterNetworkPolicyProtocol   `json:"protocols,omitempty"`
}

type ClusterNetworkPolicySpec struct {
	Tier     string                            `json:"tier"`
	Priority int32                             `json:"priority"`
	Subject  ClusterNetworkPolicySubject       `json:"subject"`
	Ingress  []ClusterNetworkPolicyIngressRule `json:"ingress,omitempty"`
	Egress   []ClusterNetworkPolicyEgressRule  `json:"egress,omitempty"`
}

type ClusterNetworkPolicyStatus struct {
	Conditions []Condition `json:"conditions"`
}

type ClusterNetworkPolicy struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       ClusterNetworkPolicySpec   `json:"spec"`
	Status     ClusterNetworkPolicyStatus `json:"status,omitempty"`
}

type ClusterNetworkPolicyList struct {
	TypeMeta `json:",inline"`
	ListMeta `json:"metadata,omitempty"`
	Items    []ClusterNetworkPolicy `json:"items"`
}

func main() {
	reencodeLines(func(typ string) interface{} {
		switch typ {
		case "ClusterNetworkPolicy":
			return &ClusterNetworkPolicy{}
		case "ClusterNetworkPolicyList":
			return &ClusterNetworkPolicyList{}
		}
		return nil
	})
}
