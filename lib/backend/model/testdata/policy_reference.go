// Reads lines "<type>\t<json>", decodes each JSON text into a record of that type and writes
// it back with encoding/json, one line per input line. The records mirror the v1 policy and
// rule values.
// Compiled together with api/numorstring/testdata/numorstring_types.go (number-or-string values),
// lib/net/testdata/net_types.go (IPNet) and platform/k8s/meta/testdata/meta_types.go (the line
// loop).
package main

import ()

type HTTPPath struct {
	Exact  string `json:"exact,omitempty"`
	Prefix string `json:"prefix,omitempty"`
}

type HTTPMatch struct {
	Methods []string   `json:"methods,omitempty"`
	Paths   []HTTPPath `json:"paths,omitempty"`
}

type RuleMetadata struct {
	Annotations map[string]string `json:"annotations,omitempty"`
}

type Rule struct {
	Action string `json:"action,omitempty"`

	IPVersion *int `json:"ip_version,omitempty"`

	Protocol    *Protocol `json:"protocol,omitempty"`
	NotProtocol *Protocol `json:"!protocol,omitempty"`

	ICMPType    *int `json:"icmp_type,omitempty"`
	ICMPCode    *int `json:"icmp_code,omitempty"`
	NotICMPType *int `json:"!icmp_type,omitempty"`
	NotICMPCode *int `json:"!icmp_code,omitempty"`

	SrcTag              string   `json:"src_tag,omitempty"`
	SrcNet              *IPNet   `json:"src_net,omitempty"`
	SrcNets             []*IPNet `json:"src_nets,omitempty"`
	SrcSelector         string   `json:"src_selector,omitempty"`
	SrcPorts            []Port   `json:"src_ports,omitempty"`
	SrcService          string   `json:"src_service,omitempty"`
	SrcServiceNamespace string   `json:"src_service_ns,omitempty"`

	DstTag              string   `json:"dst_tag,omitempty"`
	DstSelector         string   `json:"dst_selector,omitempty"`
	DstNet              *IPNet   `json:"dst_net,omitempty"`
	DstNets             []*IPNet `json:"dst_nets,omitempty"`
	DstPorts            []Port   `json:"dst_ports,omitempty"`
	DstService          string   `json:"dst_service,omitempty"`
	DstServiceNamespace string   `json:"dst_service_ns,omitempty"`

	NotSrcTag      string   `json:"!src_tag,omitempty"`
	NotSrcNet      *IPNet   `json:"!src_net,omitempty"`
	NotSrcNets     []*IPNet `json:"!src_nets,omitempty"`
	NotSrcSelector string   `json:"!src_selector,omitempty"`
	NotSrcPorts    []Port   `json:"!src_ports,omitempty"`

	NotDstTag      string   `json:"!dst_tag,omitempty"`
	NotDstSelector string   `json:"!dst_selector,omitempty"`
	NotDstNet      *IPNet   `json:"!dst_net,omitempty"`
	NotDstNets     []*IPNet `json:"!dst_nets,omitempty"`
	NotDstPorts    []Port   `json:"!dst_ports,omitempty"`

	OriginalSrcSelector               string   `json:"orig_src_selector,omitempty"`
	OriginalSrcNamespaceSelector      string   `json:"orig_src_namespace_selector,omitempty"`
	OriginalDstSelector               string   `json:"orig_dst_selector,omitempty"`
	OriginalDstNamespaceSelector      string   `json:"orig_dst_namespace_selector,omitempty"`
	OriginalNotSrcSelector            string   `json:"!orig_src_selector,omitempty"`
	OriginalNotDstSelector            string   `json:"!orig_dst_selector,omitempty"`
	OriginalSrcServiceAccountNames    []string `json:"orig_src_service_acct_names,omitempty"`
	OriginalSrcServiceAccountSelector string   `json:"orig_src_service_acct_selector,omitempty"`
	OriginalDstServiceAccountNames    []string `json:"orig_dst_service_acct_names,omitempty"`
	OriginalDstServiceAccountSelector string   `json:"orig_dst_service_acct_selector,omitempty"`

	HTTPMatch *HTTPMatch    `json:"http,omitempty"`
	Metadata  *RuleMetadata `json:"metadata,omitempty"`
}

type Policy struct {
	Namespace        string            `json:"namespace,omitempty"`
	Tier             string            `json:"tier,omitempty"`
	Order            *float64          `json:"order,omitempty"`
	InboundRules     []Rule            `json:"inbound_rules,omitempty"`
	OutboundRules    []Rule            `json:"outbound_rules,omitempty"`
	Selector         string            `json:"selector"`
	DoNotTrack       bool              `json:"untracked,omitempty"`
	Annotations      map[string]string `json:"annotations,omitempty"`
	PreDNAT          bool              `json:"pre_dnat,omitempty"`
	ApplyOnForward   bool              `json:"apply_on_forward,omitempty"`
	Types            []string          `json:"types,omitempty"`
	PerformanceHints []string          `json:"performance_hints,omitempty"`
	StagedAction     *string           `json:"staged_action,omitempty"`
}

func main() {
	reencodeLines(func(typ string) interface{} {
		switch typ {
		case "Policy":
			return &Policy{}
		case "Rule":
			return &Rule{}
		}
		return nil
	})
}
