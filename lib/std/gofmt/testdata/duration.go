// Reference for duration_test.cc. Each input line is "f N", answered with
// time.Duration(N).String(), or "p HEX", answered with "ok N" or "err QUOTED" for
// time.ParseDuration of the decoded text.
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"strconv"
	"strings"
	"time"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		kind, arg, _ := strings.Cut(in.Text(), " ")
		switch kind {
		case "f":
			n, err := strconv.ParseInt(arg, 10, 64)
			if err != nil {
				panic(err)
			}
			fmt.Fprintln(out, time.Duration(n).String())
		case "p":
			b, err := hex.DecodeString(arg)
			if err != nil {
				panic(err)
			}
			d, err := time.ParseDuration(string(b))
			if err != nil {
				fmt.Fprintln(out, "err", strconv.Quote(err.Error()))
			} else {
				fmt.Fprintln(out, "ok", int64(d))
			}
		default:
			panic("unknown line " + in.Text())
		}
	}
}
