// Reference for the API time's text forms: each input line is "p <text>" (parse as RFC 3339)
// or "u <seconds>" (format a Unix time); each output line is "<RFC 3339 in UTC> <unix>" or
// "error".
package main

import (
	"bufio"
	"fmt"
	"os"
	"strconv"
	"time"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		line := in.Text()
		var t time.Time
		var err error
		switch line[0] {
		case 'p':
			t, err = time.Parse(time.RFC3339, line[2:])
		case 'u':
			var s int64
			s, err = strconv.ParseInt(line[2:], 10, 64)
			t = time.Unix(s, 0)
		}
		if err != nil {
			fmt.Fprintln(out, "error")
			continue
		}
		fmt.Fprintf(out, "%s %d\n", t.UTC().Format(time.RFC3339), t.Unix())
	}
}
