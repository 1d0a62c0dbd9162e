// Reads one JSON document a line, decodes each into an ACL policy record with the members and
// omit rules our encoder uses, and prints the record encoded again, or "error" when decoding
// fails.
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
)

type aclPolicy struct {
	Type            string
	Id              string `json:",omitempty"`
	Protocol        uint16 `json:",omitempty"`
	Action          string
	Direction       string
	LocalAddresses  string `json:",omitempty"`
	RemoteAddresses string `json:",omitempty"`
	LocalPorts      string `json:",omitempty"`
	RemotePorts     string `json:",omitempty"`
	RuleType        string `json:",omitempty"`
	Priority        uint16 `json:",omitempty"`
	Protocols       string `json:",omitempty"`
	InternalPort    uint16 `json:",omitempty"`
	LocalPort       uint16 `json:",omitempty"`
	RemotePort      uint16 `json:",omitempty"`
	ServiceName     string `json:",omitempty"`
}

func main() {
	scanner := bufio.NewScanner(os.Stdin)
	scanner.Buffer(make([]byte, 1<<20), 1<<20)
	for scanner.Scan() {
		var p aclPolicy
		if err := json.Unmarshal(scanner.Bytes(), &p); err != nil {
			fmt.Println("error")
			continue
		}
		out, err := json.Marshal(p)
		if err != nil {
			fmt.Println("error")
			continue
		}
		fmt.Println(string(out))
	}
}
