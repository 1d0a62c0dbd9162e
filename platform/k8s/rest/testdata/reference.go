// Prints, for each "host<TAB>port" line of standard input, the HTTPS server address Go's
// standard library builds for it: "https://" + net.JoinHostPort(host, port).
package main

import (
	"bufio"
	"fmt"
	"net"
	"os"
	"strings"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		f := strings.SplitN(in.Text(), "\t", 2)
		fmt.Println("https://" + net.JoinHostPort(f[0], f[1]))
	}
}
