// Reads one static rules file per line (each a JSON-quoted text) and prints "ok" when
// encoding/json decodes it into the file's records, "err" otherwise.
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
	"strconv"
)

type StaticACLRule struct {
	Type            string
	Id              string `json:"ID"`
	Protocol        uint16
	Action          string
	Direction       string
	LocalAddresses  string `json:",omitempty"`
	RemoteAddresses string `json:",omitempty"`
	LocalPorts      string `json:",omitempty"`
	RemotePorts     string `json:",omitempty"`
	RuleType        string
	Priority        uint16
}

type StaticEndpointPolicy struct {
	Name string
	Rule StaticACLRule
}

type StaticEndpointPolicies struct {
	Provider string
	Version  string
	Rules    []StaticEndpointPolicy
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	for in.Scan() {
		text, err := strconv.Unquote(in.Text())
		if err != nil {
			fmt.Println("bad input line")
			continue
		}
		var file StaticEndpointPolicies
		if err := json.Unmarshal([]byte(text), &file); err != nil {
			fmt.Println("err")
		} else {
			fmt.Println("ok")
		}
	}
}
