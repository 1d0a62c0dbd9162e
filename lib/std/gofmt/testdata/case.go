// Reference for case_test.cc: every rune that Go's unicode.ToLower (standard input "lower")
// or unicode.ToUpper ("upper") changes, one "<rune> <changed rune>" line each, in
// hexadecimal, ascending.
package main

import (
	"bufio"
	"fmt"
	"io"
	"os"
	"strings"
	"unicode"
)

func main() {
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	which, _ := io.ReadAll(os.Stdin)
	change := unicode.ToLower
	if strings.TrimSpace(string(which)) == "upper" {
		change = unicode.ToUpper
	}
	for r := rune(0); r <= unicode.MaxRune; r++ {
		if l := change(r); l != r {
			fmt.Fprintf(out, "%X %X\n", r, l)
		}
	}
}
