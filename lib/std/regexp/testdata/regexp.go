// Reference for regexp_test.cc. Input lines:
//
//	q HEX            regexp.QuoteMeta, answered with the result in hex
//	m PATTERN TEXT   both in hex: "err" when the pattern does not compile, else "true" or
//	                 "false" for MatchString
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"regexp"
	"strings"
)

func text(arg string) string {
	b, err := hex.DecodeString(arg)
	if err != nil {
		panic(err)
	}
	return string(b)
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		f := strings.Split(in.Text(), " ")
		switch f[0] {
		case "q":
			fmt.Fprintln(out, hex.EncodeToString([]byte(regexp.QuoteMeta(text(f[1])))))
		case "m":
			re, err := regexp.Compile(text(f[1]))
			if err != nil {
				fmt.Fprintln(out, "err")
			} else {
				fmt.Fprintln(out, re.MatchString(text(f[2])))
			}
		default:
			panic("unknown line " + in.Text())
		}
	}
}
