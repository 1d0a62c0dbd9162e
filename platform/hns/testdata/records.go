// Prints, one per line, the JSON that Go's encoding/json writes for host networking service
// records declared with the same member names and omit rules as ours.
package main

import (
	"encoding/json"
	"fmt"
)

type Subnet struct {
	AddressPrefix  string            `json:",omitempty"`
	GatewayAddress string            `json:",omitempty"`
	Policies       []json.RawMessage `json:",omitempty"`
}

type Network struct {
	ID                 string            `json:",omitempty"`
	Name               string            `json:",omitempty"`
	Type               string            `json:",omitempty"`
	NetworkAdapterName string            `json:",omitempty"`
	Policies           []json.RawMessage `json:",omitempty"`
	Subnets            []Subnet          `json:",omitempty"`
	DNSSuffix          string            `json:",omitempty"`
	DNSServerList      string            `json:",omitempty"`
	ManagementIP       string            `json:",omitempty"`
}

type Endpoint struct {
	ID                 string            `json:",omitempty"`
	Name               string            `json:",omitempty"`
	VirtualNetwork     string            `json:",omitempty"`
	VirtualNetworkName string            `json:",omitempty"`
	Policies           []json.RawMessage `json:",omitempty"`
	MacAddress         string            `json:",omitempty"`
	IPAddress          string            `json:",omitempty"`
	DNSSuffix          string            `json:",omitempty"`
	DNSServerList      string            `json:",omitempty"`
	GatewayAddress     string            `json:",omitempty"`
	IsRemoteEndpoint   bool              `json:",omitempty"`
	SharedContainers   []string          `json:",omitempty"`
	State              string            `json:",omitempty"`
}

type AclFeatures struct {
	AclAddressLists       bool
	AclNoHostRulePriority bool
	AclPortRanges         bool
	AclRuleId             bool
}

type SupportedFeatures struct {
	Acl AclFeatures
}

type Policy struct {
	Type     string
	Settings json.RawMessage `json:",omitempty"`
}

type PolicyRequest struct {
	Policies []Policy
}

type RemoteSubnetRoute struct {
	DestinationPrefix           string
	IsolationId                 uint16
	ProviderAddress             string
	DistributedRouterMacAddress string
}

type Dns struct {
	Domain     string   `json:",omitempty"`
	Search     []string `json:",omitempty"`
	ServerList []string `json:",omitempty"`
	Options    []string `json:",omitempty"`
}

type Route struct {
	NextHop           string `json:",omitempty"`
	DestinationPrefix string `json:",omitempty"`
}

type IpConfig struct {
	IpAddress    string `json:",omitempty"`
	PrefixLength uint8  `json:",omitempty"`
}

type SchemaVersion struct {
	Major int
	Minor int
}

type HcnEndpoint struct {
	ID                   string     `json:",omitempty"`
	Name                 string     `json:",omitempty"`
	HostComputeNetwork   string     `json:",omitempty"`
	HostComputeNamespace string     `json:",omitempty"`
	Policies             []Policy   `json:",omitempty"`
	IpConfigurations     []IpConfig `json:",omitempty"`
	Dns                  Dns
	Routes               []Route `json:",omitempty"`
	MacAddress           string  `json:",omitempty"`
	SchemaVersion        SchemaVersion
}

func main() {
	settings, _ := json.Marshal(RemoteSubnetRoute{"10.244.2.0/26", 4096, "172.16.0.5", "66-0a-1b-2c-3d-4e"})
	values := []interface{}{
		Network{Name: "net1-10-244-1-0", Type: "L2Bridge",
			Subnets: []Subnet{{AddressPrefix: "10.244.1.0/26", GatewayAddress: "10.244.1.1"}}},
		Network{Name: "Nerova", Type: "Overlay", Subnets: []Subnet{{AddressPrefix: "10.244.1.0/26",
			GatewayAddress: "10.244.1.1", Policies: []json.RawMessage{json.RawMessage(`{"Type":"VSID","VSID":4096}`)}}}},
		Endpoint{Name: "Nerova_ep", VirtualNetwork: "AB12", IPAddress: "10.244.1.2", MacAddress: "00-15-5D-01-02-03",
			IsRemoteEndpoint: true, Policies: []json.RawMessage{json.RawMessage(`{"Type":"PA","PA":"10.0.0.4"}`)}},
		Endpoint{ID: "X", SharedContainers: []string{"c1", "c2"}, State: "AttachedSharing"},
		SupportedFeatures{AclFeatures{true, false, true, false}},
		PolicyRequest{[]Policy{{"RemoteSubnetRoute", json.RawMessage(settings)}}},
		HcnEndpoint{Name: "pod_net", HostComputeNetwork: "ab12", MacAddress: "0E-2A-0a-f4-01-05",
			Dns:              Dns{ServerList: []string{"10.96.0.10"}, Search: []string{"svc.cluster.local"}},
			Routes:           []Route{{NextHop: "10.244.1.1", DestinationPrefix: "0.0.0.0/0"}},
			IpConfigurations: []IpConfig{{IpAddress: "10.244.1.5"}},
			SchemaVersion:    SchemaVersion{2, 0}},
	}
	for _, v := range values {
		out, err := json.Marshal(v)
		if err != nil {
			panic(err)
		}
		fmt.Println(string(out))
	}
}
