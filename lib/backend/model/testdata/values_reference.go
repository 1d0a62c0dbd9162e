// Reads lines "<type>\t<json>", decodes each JSON text into a record of that type and writes
// it back with encoding/json, one line per input line. The records mirror the v1 stored values
// of endpoints, pools, profiles, network sets, WireGuard, BGP peers, tiers, host metadata and
// status. Rules are carried as raw JSON (their own reference program checks them).
// Compiled together with api/numorstring/testdata/numorstring_types.go (Protocol, DSCP and
// ASNumber), lib/net/testdata/net_types.go (IPNet and MAC),
// lib/apis/internalapi/testdata/qos_types.go (QoSControls) and
// platform/k8s/meta/testdata/meta_types.go (the line loop).
package main

import (
	"encoding/json"
	"net"
)

type EndpointPort struct {
	Name     string   `json:"name"`
	Protocol Protocol `json:"protocol"`
	Port     uint16   `json:"port"`
}

type IPNAT struct {
	IntIP net.IP `json:"int_ip"`
	ExtIP net.IP `json:"ext_ip"`
}

type HostEndpoint struct {
	Name              string            `json:"name,omitempty"`
	ExpectedIPv4Addrs []net.IP          `json:"expected_ipv4_addrs,omitempty"`
	ExpectedIPv6Addrs []net.IP          `json:"expected_ipv6_addrs,omitempty"`
	Labels            map[string]string `json:"labels"`
	ProfileIDs        []string          `json:"profile_ids,omitempty"`
	Ports             []EndpointPort    `json:"ports,omitempty"`
	QoSControls       *QoSControls      `json:"qosControls,omitempty"`
}

type WorkloadEndpoint struct {
	State                      string            `json:"state"`
	Name                       string            `json:"name"`
	ActiveInstanceID           string            `json:"active_instance_id"`
	Mac                        *MAC              `json:"mac"`
	ProfileIDs                 []string          `json:"profile_ids"`
	IPv4Nets                   []IPNet           `json:"ipv4_nets"`
	IPv6Nets                   []IPNet           `json:"ipv6_nets"`
	IPv4NAT                    []IPNAT           `json:"ipv4_nat,omitempty"`
	IPv6NAT                    []IPNAT           `json:"ipv6_nat,omitempty"`
	Labels                     map[string]string `json:"labels"`
	IPv4Gateway                *net.IP           `json:"ipv4_gateway,omitempty"`
	IPv6Gateway                *net.IP           `json:"ipv6_gateway,omitempty"`
	Ports                      []EndpointPort    `json:"ports,omitempty"`
	GenerateName               string            `json:"generate_name,omitempty"`
	AllowSpoofedSourcePrefixes []IPNet           `json:"allow_spoofed_source_ips,omitempty"`
	Annotations                map[string]string `json:"annotations,omitempty"`
	QoSControls                *QoSControls      `json:"qosControls,omitempty"`
}

type HostMetadata struct{}

type IPPool struct {
	CIDR             IPNet    `json:"cidr"`
	IPIPInterface    string   `json:"ipip"`
	IPIPMode         string   `json:"ipip_mode"`
	VXLANMode        string   `json:"vxlan_mode"`
	Masquerade       bool     `json:"masquerade"`
	IPAM             bool     `json:"ipam"`
	Disabled         bool     `json:"disabled"`
	DisableBGPExport bool     `json:"disableBGPExport"`
	AssignmentMode   string   `json:"assignment_mode"`
	AllowedUses      []string `json:"allowed_uses,omitempty"`
	NodeSelector     string   `json:"node_selector,omitempty"`
	Deleting         bool     `json:"deleting,omitempty"`
}

type ProfileRules struct {
	InboundRules  []json.RawMessage `json:"inbound_rules,omitempty"`
	OutboundRules []json.RawMessage `json:"outbound_rules,omitempty"`
}

// No JSON keys of its own: the member names are the keys.
type Profile struct {
	Rules  ProfileRules
	Tags   []string
	Labels map[string]string
}

type NetworkSet struct {
	Nets       []IPNet           `json:"nets,omitempty"`
	Labels     map[string]string `json:"labels"`
	ProfileIDs []string          `json:"profile_ids,omitempty"`
}

type Wireguard struct {
	InterfaceIPv4Addr *net.IP `json:"interfaceIPv4Addr,omitempty"`
	PublicKey         string  `json:"publicKey,omitempty"`
	InterfaceIPv6Addr *net.IP `json:"interfaceIPv6Addr,omitempty"`
	PublicKeyV6       string  `json:"publicKeyV6,omitempty"`
}

type BGPPeer struct {
	PeerIP net.IP   `json:"ip"`
	ASNum  ASNumber `json:"as_num,string"`
}

type Tier struct {
	Order         *float64 `json:"order,omitempty"`
	DefaultAction string   `json:"defaultAction,omitempty"`
}

type StatusReport struct {
	Timestamp     string  `json:"time"`
	UptimeSeconds float64 `json:"uptime"`
	FirstUpdate   bool    `json:"first_update"`
}

type EndpointStatus struct {
	Status string `json:"status"`
}

func main() {
	reencodeLines(func(typ string) interface{} {
		switch typ {
		case "HostEndpoint":
			return &HostEndpoint{}
		case "WorkloadEndpoint":
			return &WorkloadEndpoint{}
		case "EndpointPort":
			return &EndpointPort{}
		case "IPNAT":
			return &IPNAT{}
		case "HostMetadata":
			return &HostMetadata{}
		case "IPPool":
			return &IPPool{}
		case "Profile":
			return &Profile{}
		case "ProfileRules":
			return &ProfileRules{}
		case "ProfileLabels":
			return &map[string]string{}
		case "NetworkSet":
			return &NetworkSet{}
		case "Wireguard":
			return &Wireguard{}
		case "BGPPeer":
			return &BGPPeer{}
		case "Tier":
			return &Tier{}
		case "StatusReport":
			return &StatusReport{}
		case "HostEndpointStatus", "WorkloadEndpointStatus":
			return &EndpointStatus{}
		}
		return nil
	})
}
