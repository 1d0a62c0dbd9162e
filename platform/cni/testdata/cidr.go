// Reads one hex-encoded text per line and prints, per line, how Go reads it as a CIDR with
// its host bits kept (the address form of CNI results) and as a bare IP address:
// "<cidr or error>|<ip or error>".
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"net"
	"os"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		text, err := hex.DecodeString(in.Text())
		if err != nil {
			panic(err)
		}
		cidr := "error"
		if ip, ipn, err := net.ParseCIDR(string(text)); err == nil {
			ipn.IP = ip
			cidr = ipn.String()
		}
		addr := "error"
		if ip := net.ParseIP(string(text)); ip != nil {
			addr = ip.String()
		}
		fmt.Fprintf(out, "%s|%s\n", cidr, addr)
	}
}
