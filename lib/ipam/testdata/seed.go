// Reference seeds of the block walk: for each input line, the hex of a host name's bytes, the
// 32-bit FNV-1 hash of those bytes as a non-negative 64-bit number.
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"hash/fnv"
	"os"
	"strings"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		name, err := hex.DecodeString(strings.TrimSpace(in.Text()))
		if err != nil {
			fmt.Fprintln(out, "bad input")
			continue
		}
		h := fnv.New32()
		h.Write(name)
		fmt.Fprintln(out, int64(h.Sum32()))
	}
}
