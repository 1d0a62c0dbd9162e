// Times Go's path.Match over the key space of bench/confd_template_bench.cc (1,000 hosts of
// ten keys), the work of one gets of "/nerova/bgp/v1/host/*/ip_addr_v4":
//
//	go run bench/testdata/confd_gets_reference.go      # from the repository root
package main

import (
	"fmt"
	"path"
	"sort"
	"time"
)

func main() {
	names := []string{"ip_addr_v4", "ip_addr_v6", "as_num", "network_v4", "network_v6",
		"rr_cluster_id", "vxlan_tunnel", "labels", "peer_v4", "peer_v6"}
	var keys []string
	for host := 0; host < 1000; host++ {
		for _, n := range names {
			keys = append(keys, fmt.Sprintf("/nerova/bgp/v1/host/node-%d/%s", host, n))
		}
	}
	sort.Strings(keys)
	const passes = 200
	matches := 0
	start := time.Now()
	for i := 0; i < passes; i++ {
		matches = 0
		for _, k := range keys {
			if ok, _ := path.Match("/nerova/bgp/v1/host/*/ip_addr_v4", k); ok {
				matches++
			}
		}
	}
	fmt.Printf("%v per pass, %d matches\n", time.Since(start)/passes, matches)
}
