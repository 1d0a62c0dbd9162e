// Reads lines "<kind>\t<text>" (kind bool, int or float) and prints, one line each, how Go's
// strconv parses the text: "ok <value>" or "err <error>". Integers parse as ParseInt(text, 0,
// 64), floats as ParseFloat(text, 32) printed with FormatFloat(f, 'g', -1, 32).
package main

import (
	"bufio"
	"fmt"
	"os"
	"strconv"
	"strings"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		kind, text, _ := strings.Cut(in.Text(), "\t")
		switch kind {
		case "bool":
			v, err := strconv.ParseBool(text)
			report(fmt.Sprint(v), err)
		case "int":
			v, err := strconv.ParseInt(text, 0, 64)
			report(fmt.Sprint(v), err)
		case "float":
			v, err := strconv.ParseFloat(text, 32)
			report(strconv.FormatFloat(v, 'g', -1, 32), err)
		default:
			fmt.Println("unknown kind", kind)
		}
	}
}

func report(value string, err error) {
	if err != nil {
		fmt.Println("err", err)
		return
	}
	fmt.Println("ok", value)
}
