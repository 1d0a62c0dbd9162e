// Reads one hex-encoded document per line and prints, per line, Go's syntax error text for it
// ("ok" when it is valid JSON), as a plugin's decoder reports it.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"os"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		doc, err := hex.DecodeString(in.Text())
		if err != nil {
			panic(err)
		}
		var v struct{}
		err = json.Unmarshal(doc, &v)
		var syntax *json.SyntaxError
		if errors.As(err, &syntax) {
			fmt.Fprintln(out, syntax.Error())
		} else if err != nil && err.Error() == "unexpected end of JSON input" {
			fmt.Fprintln(out, err.Error())
		} else {
			fmt.Fprintln(out, "ok")
		}
	}
}
