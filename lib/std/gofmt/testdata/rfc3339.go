// Reference for rfc3339_test.cc. Input lines are "f N", answered with the time N
// nanoseconds after the Unix epoch in UTC as time.RFC3339 and time.RFC3339Nano, "l N", answered
// with that time in the local zone (TZ) as time.RFC3339, its zone's offset in seconds and its
// abbreviation, or "p HEX",
// answered with "ok SECONDS NANOS" or "err" for time.Parse(time.RFC3339, text).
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
			t := time.Unix(0, n).UTC()
			fmt.Fprintln(out, t.Format(time.RFC3339), t.Format(time.RFC3339Nano))
		case "l":
			n, err := strconv.ParseInt(arg, 10, 64)
			if err != nil {
				panic(err)
			}
			t := time.Unix(0, n).Local()
			name, offset := t.Zone()
			fmt.Fprintln(out, t.Format(time.RFC3339), offset, name)
		case "p":
			b, err := hex.DecodeString(arg)
			if err != nil {
				panic(err)
			}
			t, err := time.Parse(time.RFC3339, string(b))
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
