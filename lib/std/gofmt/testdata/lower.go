// Reference for case_test.cc: every rune that Go's unicode.ToLower
// changes, one "<rune> <lower-case rune>" line each, in hexadecimal, ascending.
package main

import (
	"bufio"
	"fmt"
	"os"
	"unicode"
)

func main() {
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for r := rune(0); r <= unicode.MaxRune; r++ {
		if l := unicode.ToLower(r); l != r {
			fmt.Fprintf(out, "%X %X\n", r, l)
		}
	}
}
