// The number texts of the agent's v1 configuration, as Go writes them. One case per line of
// standard input, "<form> <nanoseconds>", one answer per line of standard output:
//   s   the duration as a float number of seconds, printed with %v
//   ms  the duration as a float number of milliseconds (whole ms plus the rest / 1e6), with %v
//   d   the duration's own text (time.Duration.String)
package main

import (
	"bufio"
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
		fields := strings.Fields(in.Text())
		ns, err := strconv.ParseInt(fields[1], 10, 64)
		if err != nil {
			panic(err)
		}
		d := time.Duration(ns)
		switch fields[0] {
		case "s":
			fmt.Fprintf(out, "%v\n", d.Seconds())
		case "ms":
			fmt.Fprintf(out, "%v\n", float64(d/time.Millisecond)+float64(d%time.Millisecond)/1e6)
		case "d":
			fmt.Fprintf(out, "%v\n", d.String())
		}
	}
}
