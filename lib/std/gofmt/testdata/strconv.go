// Reference for strconv_test.cc. Input lines:
//
//	b HEX              strconv.ParseBool
//	i BASE BITS HEX    strconv.ParseInt
//	u BASE BITS HEX    strconv.ParseUint
//	f HEX              strconv.ParseFloat(s, 64), the value as its bits in hex ("NaN" for any NaN)
//	g BITS             a float64 given by its bits: FormatFloat 'g' -1, %v and fixed-precision forms
//	h BITS             a float32 given by its bits: FormatFloat 'g' -1 32 and %v
//
// Parse lines are answered with "ok VALUE" or "err QUOTED-ERROR"; an error shows a long
// input as an excerpt (tests/support/testdata/excerpt.go).
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"math"
	"os"
	"strconv"
	"strings"
)

func text(arg string) string {
	b, err := hex.DecodeString(arg)
	if err != nil {
		panic(err)
	}
	return string(b)
}

func number(arg string) int {
	n, err := strconv.Atoi(arg)
	if err != nil {
		panic(err)
	}
	return n
}

func bits(arg string) uint64 {
	n, err := strconv.ParseUint(arg, 16, 64)
	if err != nil {
		panic(err)
	}
	return n
}

func answer(out *bufio.Writer, value any, err error) {
	if err != nil {
		fmt.Fprintln(out, "err", strconv.Quote(excerptError(err)))
	} else {
		fmt.Fprintln(out, "ok", value)
	}
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		f := strings.Split(in.Text(), " ")
		switch f[0] {
		case "b":
			v, err := strconv.ParseBool(text(f[1]))
			answer(out, v, err)
		case "i":
			v, err := strconv.ParseInt(text(f[3]), number(f[1]), number(f[2]))
			answer(out, v, err)
		case "u":
			v, err := strconv.ParseUint(text(f[3]), number(f[1]), number(f[2]))
			answer(out, v, err)
		case "f":
			v, err := strconv.ParseFloat(text(f[1]), 64)
			if err != nil {
				fmt.Fprintln(out, "err", strconv.Quote(excerptError(err)))
			} else if math.IsNaN(v) {
				fmt.Fprintln(out, "ok NaN")
			} else {
				fmt.Fprintf(out, "ok %x\n", math.Float64bits(v))
			}
		case "g":
			x := math.Float64frombits(bits(f[1]))
			fmt.Fprintf(out, "%s %v %.3e|%.2f|%.5g|%e|%G|%.0f|%.17g|%+.1g|%10.3v\n",
				strconv.FormatFloat(x, 'g', -1, 64), x, x, x, x, x, x, x, x, x, x)
		case "h":
			x := math.Float32frombits(uint32(bits(f[1])))
			fmt.Fprintf(out, "%s %v\n", strconv.FormatFloat(float64(x), 'g', -1, 32), x)
		default:
			panic("unknown line " + in.Text())
		}
	}
}
