// Reads one Unix time in nanoseconds per line and prints it in UTC as log lines stamp it:
// date, time and milliseconds, truncated.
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
	for in.Scan() {
		n, err := strconv.ParseInt(in.Text(), 10, 64)
		if err != nil {
			fmt.Println("bad input:", err)
			continue
		}
		fmt.Println(time.Unix(0, n).UTC().Format("2006-01-02 15:04:05.000"))
	}
}
