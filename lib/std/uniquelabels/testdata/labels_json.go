// Reference for lib/std/uniquelabels: what Go's encoding/json writes for a map of strings.
//
// Each input line is one label set; each output line is json.Marshal of it:
//
//	nil                   a nil map[string]string
//	x<hex>=x<hex> ...     the pairs, name and value as hex of their bytes (none: an empty map)
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"strings"
)

func unhex(token string) string {
	b, err := hex.DecodeString(strings.TrimPrefix(token, "x"))
	if err != nil {
		panic(err)
	}
	return string(b)
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		line := in.Text()
		var labels map[string]string
		if line != "nil" {
			labels = map[string]string{}
			for _, pair := range strings.Fields(line) {
				name, value, _ := strings.Cut(pair, "=")
				labels[unhex(name)] = unhex(value)
			}
		}
		b, err := json.Marshal(labels)
		if err != nil {
			fmt.Fprintf(out, "ERR %v\n", err)
			continue
		}
		fmt.Fprintf(out, "%s\n", b)
	}
}
