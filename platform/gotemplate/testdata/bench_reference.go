// Times Go's text/template on the benchmark configuration template, for comparison with
// bench/template_bench.cc, which builds the same key space:
//
//	go run platform/gotemplate/testdata/bench_reference.go            # from the repository root
//	go run platform/gotemplate/testdata/bench_reference.go -json 40   # the data as JSON
package main

import (
	"crypto/md5"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"strings"
	"text/template"
	"time"
)

// keySpace builds nodes hosts of ten keys each plus the global keys.
func keySpace(nodes int) map[string]interface{} {
	keys := map[string]interface{}{
		"/bgp/v1/global/loglevel":    "info",
		"/bgp/v1/global/as_num":      "64512",
		"/bgp/v1/global/node_mesh":   "true",
		"/bgp/v1/global/listen_port": "179",
		"/bgp/v1/global/filter_mode": "strict",
	}
	names := make([]interface{}, 0, nodes)
	for i := 0; i < nodes; i++ {
		name := fmt.Sprintf("node-%04d", i)
		names = append(names, name)
		p := "/bgp/v1/host/" + name
		keys[p+"/ip_addr_v4"] = fmt.Sprintf("10.%d.%d.1", i/256, i%256)
		keys[p+"/ip_addr_v6"] = fmt.Sprintf("fd00::%x", i+1)
		keys[p+"/network_v4"] = fmt.Sprintf("192.168.%d.%d/26", (i/4)%256, (i%4)*64)
		keys[p+"/labels"] = fmt.Sprintf("rack=r%d,zone=z%d", i%16, i%2)
		zone := "zone-b"
		if i%2 == 0 {
			zone = "zone-a"
		}
		keys[p+"/zone"] = zone
		keys[p+"/a_note"] = fmt.Sprintf("host %d", i)
		keys[p+"/state"] = "ready"
		as, rr, password := "", "", ""
		if i%3 == 0 {
			as = fmt.Sprintf("%d", 64512+i%7)
		}
		if i%50 == 0 {
			rr = "1.0.0.1"
		}
		if i%10 == 0 {
			password = fmt.Sprintf("pw-%d", i)
		}
		keys[p+"/as_num"] = as
		keys[p+"/rr_cluster_id"] = rr
		keys[p+"/password"] = password
	}
	return map[string]interface{}{"keys": keys, "nodes": names, "node": "node-0000"}
}

func main() {
	path := flag.String("template", "platform/gotemplate/testdata/bench.cfg.template", "template file")
	nodes := flag.Int("nodes", 1000, "hosts in the key space (ten keys each)")
	asJSON := flag.Int("json", 0, "print the data for this many hosts as JSON and exit")
	flag.Parse()
	if *asJSON > 0 {
		out, _ := json.MarshalIndent(keySpace(*asJSON), "", " ")
		os.Stdout.Write(append(out, '\n'))
		return
	}
	text, err := os.ReadFile(*path)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	t := template.Must(template.New("bench.cfg").Parse(string(text)))
	data := keySpace(*nodes)
	var out strings.Builder
	iterations := 0
	start := time.Now()
	for time.Since(start) < 2*time.Second {
		out.Reset()
		if err := t.Execute(&out, data); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		iterations++
	}
	perOp := time.Since(start) / time.Duration(iterations)
	fmt.Printf("go text/template: %d keys, %d iterations, %v per render, %d bytes out, md5 %x\n",
		len(data["keys"].(map[string]interface{})), iterations, perOp, out.Len(), md5.Sum([]byte(out.String())))
}
