// Reference for format_test.cc. Each input line is a call: a mode, the format in hex and
// the operands, each TYPE:VALUE:
//
//	mode     f fmt.Sprintf, e fmt.Errorf(...).Error(), p fmt.Sprint, l fmt.Sprintln
//	int:N int64:N uint:N uint8:N uint64:N bool:0|1 rune:N
//	float64:BITS float32:BITS (hex bits)
//	string:HEX strings:HEX,HEX ints:N,N bytes:HEX map:HEX=N,HEX=N
//	nil: dur:N error:HEX
//
// The answer is the result, quoted with strconv.Quote.
package main

import (
	"bufio"
	"encoding/hex"
	"errors"
	"fmt"
	"math"
	"os"
	"strconv"
	"strings"
	"time"
)

func text(s string) string {
	b, err := hex.DecodeString(s)
	if err != nil {
		panic(err)
	}
	return string(b)
}

func integer(s string) int64 {
	n, err := strconv.ParseInt(s, 10, 64)
	if err != nil {
		panic(err)
	}
	return n
}

func list(s string) []string {
	if s == "" {
		return []string{}
	}
	return strings.Split(s, ",")
}

func operand(token string) any {
	kind, value, _ := strings.Cut(token, ":")
	switch kind {
	case "int":
		return int(integer(value))
	case "int64":
		return integer(value)
	case "rune":
		return rune(integer(value))
	case "uint":
		n, _ := strconv.ParseUint(value, 10, 64)
		return uint(n)
	case "uint8":
		return uint8(integer(value))
	case "uint64":
		n, err := strconv.ParseUint(value, 10, 64)
		if err != nil {
			panic(err)
		}
		return n
	case "bool":
		return value == "1"
	case "float64":
		n, _ := strconv.ParseUint(value, 16, 64)
		return math.Float64frombits(n)
	case "float32":
		n, _ := strconv.ParseUint(value, 16, 32)
		return math.Float32frombits(uint32(n))
	case "string":
		return text(value)
	case "strings":
		var out []string
		for _, s := range list(value) {
			out = append(out, text(s))
		}
		if out == nil {
			out = []string{}
		}
		return out
	case "ints":
		out := []int{}
		for _, s := range list(value) {
			out = append(out, int(integer(s)))
		}
		return out
	case "bytes":
		return []byte(text(value))
	case "map":
		out := map[string]int{}
		for _, s := range list(value) {
			k, v, _ := strings.Cut(s, "=")
			out[text(k)] = int(integer(v))
		}
		return out
	case "nil":
		return nil
	case "dur":
		return time.Duration(integer(value))
	case "error":
		return errors.New(text(value))
	}
	panic("unknown operand " + token)
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		f := strings.Split(in.Text(), " ")
		format := text(f[1])
		var args []any
		for _, token := range f[2:] {
			args = append(args, operand(token))
		}
		var result string
		switch f[0] {
		case "f":
			result = fmt.Sprintf(format, args...)
		case "e":
			result = fmt.Errorf(format, args...).Error()
		case "p":
			result = fmt.Sprint(args...)
		case "l":
			result = fmt.Sprintln(args...)
		default:
			panic("unknown mode " + f[0])
		}
		fmt.Fprintln(out, strconv.Quote(result))
	}
}
