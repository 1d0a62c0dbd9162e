// Reads lines "<type>\t<json>", decodes each JSON text into a record of that type and writes
// it back with encoding/json, one line per input line. The records mirror the object and list
// frames of the API (inline type metadata, object and list metadata, spec and status).
// Compiled together with platform/k8s/meta/testdata/meta_types.go.
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
	"strings"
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
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	for in.Scan() {
		typ, text, _ := strings.Cut(in.Text(), "\t")
		var v interface{}
		switch typ {
		case "NetworkPolicy":
			v = &NetworkPolicy{}
		case "Tier":
			v = &Tier{}
		case "IPPool":
			v = &IPPool{}
		case "KubeControllersConfiguration":
			v = &KubeControllersConfiguration{}
		case "TierList":
			v = &TierList{}
		default:
			fmt.Println("unknown type", typ)
			continue
		}
		if err := json.Unmarshal([]byte(text), v); err != nil {
			fmt.Println("error:", err)
			continue
		}
		out, err := json.Marshal(v)
		if err != nil {
			fmt.Println("error:", err)
			continue
		}
		fmt.Println(string(out))
	}
}
