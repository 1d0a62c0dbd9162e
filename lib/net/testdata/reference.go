// Reference answers of Go's net package for address, CIDR and hardware-address text.
//
// Each input line is "<operation> <hex of the input text>"; each output line answers one
// input line:
//
//	ip    -> "ok <String of ParseIP>" or "err"
//	cidr  -> "ok <ip> <network> <address bytes> <mask bytes>" or "err <error text>"
//	mac   -> "ok <String of ParseMAC>" or "err <error text>"
//
// Error texts show the input as an excerpt (tests/support/testdata/excerpt.go).
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"net"
	"os"
	"strings"
)

func answer(op, text string) string {
	switch op {
	case "ip":
		ip := net.ParseIP(text)
		if ip == nil {
			return "err"
		}
		return "ok " + ip.String()
	case "cidr":
		ip, ipNet, err := net.ParseCIDR(text)
		if err != nil {
			return "err " + excerptError(err)
		}
		return fmt.Sprintf("ok %s %s %d %d", ip, ipNet, len(ipNet.IP), len(ipNet.Mask))
	case "mac":
		hw, err := net.ParseMAC(text)
		if err != nil {
			return "err " + excerptError(err)
		}
		return "ok " + hw.String()
	}
	return "unknown operation " + op
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		op, hexText, _ := strings.Cut(in.Text(), " ")
		text, err := hex.DecodeString(hexText)
		if err != nil {
			fmt.Fprintln(out, "bad input line")
			continue
		}
		fmt.Fprintln(out, answer(op, string(text)))
	}
}
