// Reference for quote_test.cc. Each input line is either "s HEX", a byte string, answered
// with strconv.Quote, QuoteToASCII and CanBackquote, or "r N", a rune, answered with
// strconv.QuoteRune and QuoteRuneToASCII.
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"strconv"
	"strings"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		kind, arg, _ := strings.Cut(in.Text(), " ")
		switch kind {
		case "s":
			b, err := hex.DecodeString(arg)
			if err != nil {
				panic(err)
			}
			s := string(b)
			fmt.Fprintf(out, "%s %s %t\n", strconv.Quote(s), strconv.QuoteToASCII(s), strconv.CanBackquote(s))
		case "r":
			n, err := strconv.ParseInt(arg, 10, 64)
			if err != nil {
				panic(err)
			}
			fmt.Fprintf(out, "%s %s\n", strconv.QuoteRune(rune(n)), strconv.QuoteRuneToASCII(rune(n)))
		default:
			panic("unknown line " + in.Text())
		}
	}
}
