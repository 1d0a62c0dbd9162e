// Reads "<type>\t<json>" or bare JSON lines and writes each back through encoding/json: objects
// come back with their keys sorted, as Go writes maps. The type "Silent" writes nothing, so
// that a test can see a missing line reported.
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
	"strings"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		typ, text, typed := strings.Cut(in.Text(), "\t")
		if !typed {
			text = typ
		} else if typ == "Silent" {
			continue
		}
		var v interface{}
		if err := json.Unmarshal([]byte(text), &v); err != nil {
			fmt.Println("error:", err)
			continue
		}
		out, _ := json.Marshal(v)
		fmt.Println(string(out))
	}
}
