// Reads lines "<type>\t<json>", decodes each JSON text into a record of that type and writes
// it back with encoding/json, one line per input line. The records mirror the object and list
// frames of the API (inline type metadata, object and list metadata, spec and status).
// Compiled together with platform/k8s/meta/testdata/meta_types.go.
package main

import (
	"encoding/json"
)

// Specs and statuses pass through as written: this program checks the frame around them.
type Empty = json.RawMessage

type NetworkPolicy struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       Empty `json:"spec,omitempty"`
}

type Tier struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       Empty `json:"spec,omitempty"`
	Status     Empty `json:"status,omitempty"`
}

type IPPool struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       Empty `json:"spec,omitempty"`
	Status     Empty `json:"status,omitempty"`
}

type KubeControllersConfiguration struct {
	TypeMeta   `json:",inline"`
	ObjectMeta `json:"metadata,omitempty"`
	Spec       Empty `json:"spec"`
	Status     Empty `json:"status"`
}

type TierList struct {
	TypeMeta `json:",inline"`
	ListMeta `json:"metadata"`
	Items    []Tier `json:"items"`
}

func main() {
	reencodeLines(func(typ string) interface{} {
		switch typ {
		case "NetworkPolicy":
			return &NetworkPolicy{}
		case "Tier":
			return &Tier{}
		case "IPPool":
			return &IPPool{}
		case "KubeControllersConfiguration":
			return &KubeControllersConfiguration{}
		case "TierList":
			return &TierList{}
		}
		return nil
	})
}
