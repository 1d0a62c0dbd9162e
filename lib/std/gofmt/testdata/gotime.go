// Reference for gotime_test.cc. Input lines are "s N", answered with time.Time.String() of the
// time N nanoseconds after the Unix epoch in the local zone (TZ), or "p HEX", answered with
// "ok SECONDS NANOS" or "err" for time.Parse of the hex-encoded text in that layout.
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
		case "s":
			n, err := strconv.ParseInt(arg, 10, 64)
			if err != nil {
				panic(err)
			}
			fmt.Fprintln(out, time.Unix(0, n).Local().String())
		case "p":
			b, err := hex.DecodeString(arg)
			if err != nil {
				panic(err)
			}
			t, err := time.Parse("2006-01-02 15:04:05.999999999 -0700 MST", string(b))
			if err != nil {
				fmt.Fprintln(out, "err")
			} else {
				fmt.Fprintln(out, "ok", t.Unix(), t.Nanosecond())
			}
		default:
			panic("unknown line " + in.Text())
		}
	}
}
