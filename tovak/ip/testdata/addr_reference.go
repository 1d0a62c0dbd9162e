// Reference answers for tovak/ip's address and network values, from Go's net and math/big.
//
// Each input line is "ip TEXT", "cidr TEXT" or "add TEXT N"; each output line answers one:
//   ip:   "nil", or the version (4 when the address has a 4-byte view, else 6) and its text
//   cidr: "error", or the masked network's text and its bit string (the version digits
//         "0100" or "0110" and the first prefix bits of the address)
//   add:  the address plus N, wrapping modulo 2^32 (IPv4) or 2^128 (IPv6)
package main

import (
	"bufio"
	"fmt"
	"math/big"
	"net"
	"os"
	"strconv"
	"strings"
)

func bitString(version string, ip net.IP, ones int) string {
	var b strings.Builder
	b.WriteString(version)
	for i := 0; i < ones; i++ {
		if ip[i/8]>>(7-uint(i%8))&1 == 1 {
			b.WriteByte('1')
		} else {
			b.WriteByte('0')
		}
	}
	return b.String()
}

func answer(line string) string {
	f := strings.Fields(line)
	switch f[0] {
	case "ip":
		ip := net.ParseIP(f[1])
		if ip == nil {
			return "nil"
		}
		if ip.To4() != nil {
			return "4 " + ip.String()
		}
		return "6 " + ip.String()
	case "cidr":
		_, n, err := net.ParseCIDR(f[1])
		if err != nil {
			return "error"
		}
		mask := n.Mask
		if ip4 := n.IP.To4(); ip4 != nil {
			if len(mask) == 16 {
				mask = mask[12:]
			}
			ones, _ := mask.Size()
			return n.String() + " " + bitString("0100", ip4, ones)
		}
		ones, _ := mask.Size()
		return n.String() + " " + bitString("0110", n.IP, ones)
	case "add":
		ip := net.ParseIP(f[1])
		step, _ := strconv.ParseInt(f[2], 10, 64)
		bytes := []byte(ip.To16())
		width := uint(128)
		if ip4 := ip.To4(); ip4 != nil {
			bytes, width = []byte(ip4), 32
		}
		modulus := new(big.Int).Lsh(big.NewInt(1), width)
		sum := new(big.Int).SetBytes(bytes)
		sum.Add(sum, big.NewInt(step))
		sum.Mod(sum, modulus)
		out := make([]byte, len(bytes))
		sum.FillBytes(out)
		return net.IP(out).String()
	}
	return "?"
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		if in.Text() == "" {
			continue
		}
		fmt.Fprintln(out, answer(in.Text()))
	}
}
