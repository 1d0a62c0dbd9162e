// Prints crypto/tls's name for each cipher suite code point read from standard input, one
// number (0x-prefixed hex or decimal) a line.
package main

import (
	"bufio"
	"crypto/tls"
	"fmt"
	"os"
	"strconv"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		id, err := strconv.ParseUint(in.Text(), 0, 16)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		fmt.Println(tls.CipherSuiteName(uint16(id)))
	}
}
