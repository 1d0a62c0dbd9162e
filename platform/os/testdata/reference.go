// Answers, with Go's standard library, the questions platform/os's reference test asks:
// one request per line, fields separated by tabs, one answer line each.
//
//	read <path>                 the error text of os.ReadFile, or "ok"
//	lookpath <PATH> <name>      exec.LookPath's result or error text with that PATH
package main

import (
	"bufio"
	"fmt"
	"os"
	"os/exec"
	"strings"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		f := strings.Split(in.Text(), "\t")
		switch f[0] {
		case "read":
			if _, err := os.ReadFile(f[1]); err != nil {
				fmt.Println(err.Error())
			} else {
				fmt.Println("ok")
			}
		case "lookpath":
			os.Setenv("PATH", f[1])
			if p, err := exec.LookPath(f[2]); err != nil {
				fmt.Println(err.Error())
			} else {
				fmt.Println(p)
			}
		}
	}
}
