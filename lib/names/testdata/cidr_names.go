// Reference resource names of networks, from the text form of Go's net package.
//
// Each input line is a CIDR text; each output line answers one input line: "ok <name>", the
// parsed network's String with its first three "." , first seven ":" and first "/" written
// as "-", or "err" when the text is not a CIDR.
package main

import (
	"bufio"
	"fmt"
	"net"
	"os"
	"strings"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		_, network, err := net.ParseCIDR(in.Text())
		if err != nil {
			fmt.Fprintln(out, "err")
			continue
		}
		name := strings.Replace(network.String(), ".", "-", 3)
		name = strings.Replace(name, ":", "-", 7)
		name = strings.Replace(name, "/", "-", 1)
		fmt.Fprintln(out, "ok "+name)
	}
}
