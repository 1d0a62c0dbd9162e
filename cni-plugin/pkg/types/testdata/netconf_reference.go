// A mirror of the network configuration record with the keys, types and omit rules of ours.
// Reads one JSON document a line, decodes it with encoding/json and prints it encoded again,
// or "error: " and the decoder's text (without this program's package name). Integers are
// int64, as in our record.
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
	"strings"
)

type IPAM struct {
	Name       string
	Type       string   `json:"type"`
	Subnet     string   `json:"subnet"`
	AssignIpv4 *string  `json:"assign_ipv4"`
	AssignIpv6 *string  `json:"assign_ipv6"`
	IPv4Pools  []string `json:"ipv4_pools,omitempty"`
	IPv6Pools  []string `json:"ipv6_pools,omitempty"`
}

type Label struct {
	Key   string `json:"key"`
	Value string `json:"value"`
}

type Labels struct {
	Labels []Label `json:"labels,omitempty"`
}

type NetworkInfo struct {
	Name   string `json:"name"`
	Labels Labels `json:"labels"`
}

type Mesos struct {
	NetworkInfo NetworkInfo `json:"network_info"`
}

type Args struct {
	Mesos Mesos `json:"org.apache.mesos"`
}

type Policy struct {
	PolicyType              string `json:"type"`
	K8sAPIRoot              string `json:"k8s_api_root"`
	K8sAuthToken            string `json:"k8s_auth_token"`
	K8sClientCertificate    string `json:"k8s_client_certificate"`
	K8sClientKey            string `json:"k8s_client_key"`
	K8sCertificateAuthority string `json:"k8s_certificate_authority"`
}

type Kubernetes struct {
	K8sAPIRoot string `json:"k8s_api_root"`
	Kubeconfig string `json:"kubeconfig"`
	NodeName   string `json:"node_name"`
}

type FeatureControl struct {
	IPAddrsNoIpam bool `json:"ip_addrs_no_ipam"`
	FloatingIPs   bool `json:"floating_ips"`
}

type ContainerSettings struct {
	AllowIPForwarding bool `json:"allow_ip_forwarding"`
}

type RuntimeConfigDNS struct {
	Nameservers []string `json:"servers,omitempty"`
	Domain      string   `json:"domain,omitempty"`
	Search      []string `json:"searches,omitempty"`
	Options     []string `json:"options,omitempty"`
}

type RuntimeConfig struct {
	DNS RuntimeConfigDNS
}

type NetConf struct {
	CNIVersion                         string                     `json:"cniVersion,omitempty"`
	Name                               string                     `json:"name"`
	Type                               string                     `json:"type"`
	Mode                               string                     `json:"mode"`
	VXLANMacPrefix                     string                     `json:"vxlan_mac_prefix"`
	VXLANVNI                           uint64                     `json:"vxlan_vni"`
	IPAM                               IPAM                       `json:"ipam,omitempty"`
	QPS                                int64                      `json:"qps,omitempty"`
	Burst                              int64                      `json:"burst,omitempty"`
	Args                               Args                       `json:"args"`
	MTU                                int64                      `json:"mtu"`
	NumQueues                          int64                      `json:"num_queues"`
	Nodename                           string                     `json:"nodename"`
	NodenameFile                       string                     `json:"nodename_file"`
	IPAMLockFile                       string                     `json:"ipam_lock_file"`
	NodenameFileOptional               bool                       `json:"nodename_file_optional"`
	DatastoreType                      string                     `json:"datastore_type"`
	EtcdEndpoints                      string                     `json:"etcd_endpoints"`
	EtcdDiscoverySrv                   string                     `json:"etcd_discovery_srv"`
	LogLevel                           string                     `json:"log_level"`
	LogFilePath                        string                     `json:"log_file_path"`
	LogFileMaxSize                     int64                      `json:"log_file_max_size"`
	LogFileMaxAge                      int64                      `json:"log_file_max_age"`
	LogFileMaxCount                    int64                      `json:"log_file_max_count"`
	Policy                             Policy                     `json:"policy"`
	Kubernetes                         Kubernetes                 `json:"kubernetes"`
	FeatureControl                     FeatureControl             `json:"feature_control"`
	EtcdScheme                         string                     `json:"etcd_scheme"`
	EtcdKeyFile                        string                     `json:"etcd_key_file"`
	EtcdCertFile                       string                     `json:"etcd_cert_file"`
	EtcdCaCertFile                     string                     `json:"etcd_ca_cert_file"`
	ContainerSettings                  ContainerSettings          `json:"container_settings"`
	IncludeDefaultRoutes               bool                       `json:"include_default_routes,omitempty"`
	DataplaneOptions                   map[string]json.RawMessage `json:"dataplane_options,omitempty"`
	DeviceType                         string                     `json:"device_type,omitempty"`
	WindowsPodDeletionTimestampTimeout int64                      `json:"windows_pod_deletion_timestamp_timeout,omitempty"`
	WindowsUseSingleNetwork            bool                       `json:"windows_use_single_network,omitempty"`
	WindowsDisableDefaultDenyAllPolicy bool                       `json:"windows_disable_default_deny_all_policy"`
	WindowsLoopbackDSR                 bool                       `json:"windows_loopback_DSR,omitempty"`
	RuntimeConfig                      RuntimeConfig
	ReadinessGates                     []string `json:"readiness_gates"`
	PolicySetupTimeoutSeconds          int64    `json:"policy_setup_timeout_seconds,omitempty"`
	EndpointStatusDir                  string   `json:"endpoint_status_dir,omitempty"`
	EtcdAuthority                      string   `json:"etcd_authority"`
	Hostname                           string   `json:"hostname"`
	RequireMTUFile                     bool     `json:"require_mtu_file,omitempty"`
	NerovaAPIGroup                     string   `json:"nerova_api_group,omitempty"`
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	for in.Scan() {
		var conf NetConf
		if err := json.Unmarshal(in.Bytes(), &conf); err != nil {
			fmt.Println("error: " + strings.ReplaceAll(err.Error(), "main.", ""))
			continue
		}
		out, err := json.Marshal(conf)
		if err != nil {
			fmt.Println("error: " + err.Error())
			continue
		}
		fmt.Println(string(out))
	}
}
