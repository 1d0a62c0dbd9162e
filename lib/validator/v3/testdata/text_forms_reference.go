// Reads lines "<form>\t<text>" (the text quoted as by strconv.Quote) and writes "ok" or "bad" for
// each: form "mac" parses a hardware address (net.ParseMAC), form "wg" checks a WireGuard public
// key (standard base64 of exactly 32 bytes).
package main

import (
	"bufio"
	"encoding/base64"
	"fmt"
	"net"
	"os"
	"strconv"
	"strings"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		parts := strings.SplitN(in.Text(), "\t", 2)
		text, err := strconv.Unquote(parts[1])
		if err != nil {
			fmt.Println("unquote:", err)
			continue
		}
		ok := false
		switch parts[0] {
		case "mac":
			_, err := net.ParseMAC(text)
			ok = err == nil
		case "wg":
			key, err := base64.StdEncoding.DecodeString(text)
			ok = err == nil && len(key) == 32
		}
		if ok {
			fmt.Println("ok")
		} else {
			fmt.Println("bad")
		}
	}
}
