// Reference outputs of Go's path package.
//
// Each input line is "<operation> <hex>..." and gets one output line:
//
//	paths <hex of p>                -> Clean(p) Base(p) Dir(p), each in hex ("-" for empty)
//	match <hex of pattern> <hex of name> -> "true", "false" or the error text
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"path"
	"strings"
)

func orDash(s string) string {
	if s == "" {
		return "-"
	}
	return hex.EncodeToString([]byte(s))
}

func unhex(s string) string {
	if s == "-" {
		return ""
	}
	b, err := hex.DecodeString(s)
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
		f := strings.Fields(in.Text())
		switch f[0] {
		case "paths":
			p := unhex(f[1])
			fmt.Fprintf(out, "%s %s %s\n", orDash(path.Clean(p)), orDash(path.Base(p)), orDash(path.Dir(p)))
		case "match":
			ok, err := path.Match(unhex(f[1]), unhex(f[2]))
			if err != nil {
				fmt.Fprintln(out, err.Error())
			} else {
				fmt.Fprintln(out, ok)
			}
		}
	}
}
