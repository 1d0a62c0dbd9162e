// Reads lines "<type>\t<json>", decodes each JSON text into a record of that type and writes
// it back with encoding/json, one line per input line. The records mirror the legacy v1 records.
// Compiled together with platform/k8s/meta/testdata/meta_types.go (the line loop),
// api/numorstring/testdata/numorstring_types.go (number-or-string values) and
// lib/net/testdata/net_types.go (networks and hardware addresses).
package main

import "net"

type TypeMetadata struct {
	Kind       string `json:"kind"`
	APIVersion string `json:"apiVersion"`
}

type ObjectMetadata struct {
	Revision string `json:"-"`
}

type IPIPConfiguration struct {
	Enabled bool   `json:"enabled,omitempty"`
	Mode    string `json:"mode,omitempty"`
}

type IPPoolMetadata struct {
	ObjectMetadata
	CIDR IPNet `json:"cidr"`
}

type IPPoolSpec struct {
	IPIP        *IPIPConfiguration `json:"ipip,omitempty"`
	NATOutgoing bool               `json:"nat-outgoing,omitempty"`
	Disabled    bool               `json:"disabled,omitempty"`
}

type IPPool struct {
	TypeMetadata
	Metadata IPPoolMetadata `json:"metadata,omitempty"`
	Spec     IPPoolSpec     `json:"spec,omitempty"`
}

type BGPPeerMetadata struct {
	ObjectMetadata
	Scope  string `json:"scope"`
	Node   string `json:"node,omitempty"`
	PeerIP net.IP `json:"peerIP"`
}

type NodeBGPSpec struct {
	ASNumber    *ASNumber `json:"asNumber,omitempty"`
	IPv4Address *IPNet    `json:"ipv4Address,omitempty"`
	IPv6Address *IPNet    `json:"ipv6Address,omitempty"`
}

type OrchRef struct {
	NodeName     string `json:"nodeName,omitempty"`
	Orchestrator string `json:"orchestrator"`
}

type NodeSpec struct {
	BGP      *NodeBGPSpec `json:"bgp,omitempty"`
	OrchRefs []OrchRef    `json:"orchRefs,omitempty"`
}

type EndpointPort struct {
	Name     string   `json:"name"`
	Protocol Protocol `json:"protocol"`
	Port     uint16   `json:"port"`
}

type IPNAT struct {
	InternalIP net.IP `json:"internalIP"`
	ExternalIP net.IP `json:"externalIP"`
}

type WorkloadEndpointSpec struct {
	IPNetworks                 []IPNet        `json:"ipNetworks,omitempty"`
	IPNATs                     []IPNAT        `json:"ipNATs,omitempty"`
	IPv4Gateway                *net.IP        `json:"ipv4Gateway,omitempty"`
	IPv6Gateway                *net.IP        `json:"ipv6Gateway,omitempty"`
	Profiles                   []string       `json:"profiles,omitempty"`
	InterfaceName              string         `json:"interfaceName,omitempty"`
	MAC                        *MAC           `json:"mac,omitempty"`
	Ports                      []EndpointPort `json:"ports,omitempty"`
	AllowSpoofedSourcePrefixes []IPNet        `json:"allow_spoofed_source_prefixes,omitempty"`
}

type HostEndpointSpec struct {
	InterfaceName string         `json:"interfaceName,omitempty"`
	ExpectedIPs   []net.IP       `json:"expectedIPs,omitempty"`
	Profiles      []string       `json:"profiles,omitempty"`
	Ports         []EndpointPort `json:"ports,omitempty"`
}

type ICMPFields struct {
	Type *int `json:"type,omitempty"`
	Code *int `json:"code,omitempty"`
}

type EntityRule struct {
	Tag         string  `json:"tag,omitempty"`
	Net         *IPNet  `json:"net,omitempty"`
	Nets        []IPNet `json:"nets,omitempty"`
	Selector    string  `json:"selector,omitempty"`
	Ports       []Port  `json:"ports,omitempty"`
	NotTag      string  `json:"notTag,omitempty"`
	NotNet      *IPNet  `json:"notNet,omitempty"`
	NotNets     []IPNet `json:"notNets,omitempty"`
	NotSelector string  `json:"notSelector,omitempty"`
	NotPorts    []Port  `json:"notPorts,omitempty"`
}

type Rule struct {
	Action      string      `json:"action"`
	IPVersion   *int        `json:"ipVersion,omitempty"`
	Protocol    *Protocol   `json:"protocol,omitempty"`
	ICMP        *ICMPFields `json:"icmp,omitempty"`
	NotProtocol *Protocol   `json:"notProtocol,omitempty"`
	NotICMP     *ICMPFields `json:"notICMP,omitempty"`
	Source      EntityRule  `json:"source,omitempty"`
	Destination EntityRule  `json:"destination,omitempty"`
}

type PolicySpec struct {
	Order        *float64 `json:"order,omitempty"`
	IngressRules []Rule   `json:"ingress,omitempty"`
	EgressRules  []Rule   `json:"egress,omitempty"`
	Selector     string   `json:"selector"`
	DoNotTrack   bool     `json:"doNotTrack,omitempty"`
	PreDNAT      bool     `json:"preDNAT,omitempty"`
	Types        []string `json:"types,omitempty"`
}

func main() {
	reencodeLines(func(typ string) interface{} {
		switch typ {
		case "IPPool":
			return &IPPool{}
		case "BGPPeerMetadata":
			return &BGPPeerMetadata{}
		case "NodeSpec":
			return &NodeSpec{}
		case "WorkloadEndpointSpec":
			return &WorkloadEndpointSpec{}
		case "HostEndpointSpec":
			return &HostEndpointSpec{}
		case "PolicySpec":
			return &PolicySpec{}
		}
		return nil
	})
}
