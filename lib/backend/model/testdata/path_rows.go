// Reads lines of hex-encoded paths and matches each path against the fixed path expressions
// with Go's regexp, which reads text as UTF-8 and takes each byte that is not part of a
// well-formed sequence as one character. One output line per input line: for each
// expression in order, "-" when it does not match, otherwise its groups hex-encoded and
// joined with ",", the expressions' results separated by spaces.
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"regexp"
	"strings"
)

var rows = []*regexp.Regexp{
	regexp.MustCompile(`^/?nerova/bgp/v1/global/(.+)$`),
	regexp.MustCompile(`^/?nerova/bgp/v1/host/([^/]+)/(.+)$`),
	regexp.MustCompile(`^/?nerova/ipam/v2/assignment/ipv./block/([^/]+)$`),
	regexp.MustCompile(`^/?nerova/ipam/v2/(@|host|virtual)/([^/]+)/ipv./block/([^/]+)$`),
	regexp.MustCompile(`^/?nerova/tovak/v1/host/([^/]+)/endpoint/([^/]+)$`),
	regexp.MustCompile(`^/?nerova/ipam/v2/handle/([^/]+)$`),
	regexp.MustCompile(`^/?nerova/v1/ipam/v./pool/([^/]+)$`),
	regexp.MustCompile(`^/?nerova/tovak/v2/([^/]+)/host/([^/]+)/status$`),
	regexp.MustCompile(`^/?nerova/tovak/v2/([^/]+)/host/([^/]+)/last_reported_status`),
	regexp.MustCompile(`^/?nerova/tovak/v2/([^/]+)/host/([^/]+)/workload/([^/]+)/([^/]+)/endpoint/([^/]+)$`),
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		path, err := hex.DecodeString(in.Text())
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		results := make([]string, 0, len(rows))
		for _, row := range rows {
			m := row.FindSubmatch(path)
			if m == nil {
				results = append(results, "-")
				continue
			}
			groups := make([]string, 0, len(m)-1)
			for _, g := range m[1:] {
				groups = append(groups, hex.EncodeToString(g))
			}
			results = append(results, strings.Join(groups, ","))
		}
		fmt.Fprintln(out, strings.Join(results, " "))
	}
}
