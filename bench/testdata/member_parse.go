// member_parse.go: Go's standard library parsing the member texts of bench/rules_bench.cc
// (BM_TextToCanonicalMember), for comparison: go run bench/testdata/member_parse.go
//
// It builds the same 100,000 texts of each kind (IPv4 and IPv6 addresses as full-length
// networks, IPv4 /24 networks, IPv4 and IPv6 address-port members) and reports ns per member
// for net.ParseIP (the text before "/"), net.ParseCIDR, and for address-port members the split,
// net.ParseIP and strconv.Atoi, each value put into a map.
package main

import (
	"encoding/binary"
	"fmt"
	"net"
	"strconv"
	"strings"
	"time"
)

const members = 100000

func text(kind, i int) string {
	v4 := make(net.IP, 4)
	binary.BigEndian.PutUint32(v4, 0x0a000000+uint32(i))
	v6 := make(net.IP, 16)
	binary.BigEndian.PutUint64(v6, 0xfd00000000000000)
	binary.BigEndian.PutUint64(v6[8:], uint64(i))
	port := 1 + i%65535
	switch kind {
	case 0:
		return v4.String() + "/32"
	case 1:
		return v6.String() + "/128"
	case 2:
		n := make(net.IP, 4)
		binary.BigEndian.PutUint32(n, uint32(i)<<8)
		return n.String() + "/24"
	case 3:
		return fmt.Sprintf("%s,tcp:%d", v4, port)
	default:
		return fmt.Sprintf("%s,udp:%d", v6, port)
	}
}

type ipPort struct {
	ip    [16]byte
	proto string
	port  int
}

func main() {
	names := []string{"IPv4 address", "IPv6 address", "IPv4 network", "IPv4 address-port", "IPv6 address-port"}
	for kind := 0; kind < 5; kind++ {
		texts := make([]string, members)
		for i := range texts {
			texts[i] = text(kind, i)
		}
		const rounds = 10
		start := time.Now()
		for r := 0; r < rounds; r++ {
			switch kind {
			case 0, 1:
				set := make(map[[16]byte]struct{}, members)
				for _, t := range texts {
					var k [16]byte
					copy(k[:], net.ParseIP(strings.SplitN(t, "/", 2)[0]).To16())
					set[k] = struct{}{}
				}
			case 2:
				set := make(map[string]struct{}, members)
				for _, t := range texts {
					_, n, _ := net.ParseCIDR(t)
					set[n.String()] = struct{}{}
				}
			default:
				set := make(map[ipPort]struct{}, members)
				for _, t := range texts {
					parts := strings.Split(t, ",")
					pp := strings.Split(parts[1], ":")
					port, _ := strconv.Atoi(pp[1])
					var k ipPort
					copy(k.ip[:], net.ParseIP(parts[0]).To16())
					k.proto = strings.ToLower(pp[0])
					k.port = port
					set[k] = struct{}{}
				}
			}
		}
		elapsed := time.Since(start)
		fmt.Printf("%-18s %6.1f ns/member\n", names[kind], float64(elapsed.Nanoseconds())/float64(rounds*members))
	}
}
