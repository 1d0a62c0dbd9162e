// Reads lines "<type>\t<json>", decodes each JSON text into a record of that type and writes
// it back with encoding/json, one line per input line. The records mirror the v1 stored values
// of endpoints, pools, profiles, network sets, WireGuard, BGP peers, tiers, host metadata and
// status. Rules are carried as raw JSON (their own reference program checks them).
// Compiled together with api/numorstring/testdata/numorstring_types.go (Protocol, DSCP and
// ASNumber) and platform/k8s/meta/testdata/meta_types.go (the line loop).
package main

import (
	"encoding/json"
	"fmt"
	"net"
)

// A network written as its CIDR text; a bare address reads as its host network.
type IPNet struct{ net.IPNet }

func (n IPNet) MarshalJSON() ([]byte, error) { return json.Marshal(n.String()) }

func (n *IPNet) UnmarshalJSON(b []byte) error {
	var s string
	if err := json.Unmarshal(b, &s); err != nil {
		return err
	}
	if ip, ipnet, err := net.ParseCIDR(s); err == nil {
		if v4 := ip.To4(); v4 != nil {
			ip = v4
		}
		n.IPNet = net.IPNet{IP: ip, Mask: ipnet.Mask}
		return nil
	}
	ip := net.ParseIP(s)
	if ip == nil {
		return fmt.Errorf("invalid CIDR address: %s", s)
	}
	bits := 128
	if v4 := ip.To4(); v4 != nil {
		ip, bits = v4, 32
	}
	n.IPNet = net.IPNet{IP: ip, Mask: net.CIDRMask(bits, bits)}
	return nil
}

// A hardware address written as its text form.
type MAC struct{ net.HardwareAddr }

func (m MAC) MarshalJSON() ([]byte, error) { return json.Marshal(m.String()) }

func (m *MAC) UnmarshalJSON(b []byte) error {
	var s string
	if err := json.Unmarshal(b, &s); err != nil {
		return err
	}
	mac, err := net.ParseMAC(s)
	m.HardwareAddr = mac
	return err
}

type QoSControls struct {
	IngressBandwidth      int64        `json:"ingressBandwidth,omitempty"`
	IngressBurst          int64        `json:"ingressBurst,omitempty"`
	IngressPeakrate       int64        `json:"ingressPeakrate,omitempty"`
	IngressMinburst       int64        `json:"ingressMinburst,omitempty"`
	EgressBandwidth       int64        `json:"egressBandwidth,omitempty"`
	EgressBurst           int64        `json:"egressBurst,omitempty"`
	EgressPeakrate        int64        `json:"egressPeakrate,omitempty"`
	EgressMinburst        int64        `json:"egressMinburst,omitempty"`
	IngressPacketRate     int64        `json:"ingressPacketRate,omitempty"`
	IngressPacketBurst    int64        `json:"ingressPacketBurst,omitempty"`
	EgressPacketRate      int64        `json:"egressPacketRate,omitempty"`
	EgressPacketBurst     int64        `json:"egressPacketBurst,omitempty"`
	IngressMaxConnections int64        `json:"ingressMaxConnections,omitempty"`
	EgressMaxConnections  int64        `json:"egressMaxConnections,omitempty"`
	DSCP                  *NumOrString `json:"dscp,omitempty"`
}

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
