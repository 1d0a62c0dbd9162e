// Reads one list of command-line arguments per line (each Go-quoted, tab-separated) and prints what Go's flag package
// makes of them with a fixed set of flags: the outcome, the values, the rest and what it
// wrote on its output.
package main

import (
	"bufio"
	"bytes"
	"flag"
	"fmt"
	"os"
	"strconv"
	"strings"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		args := []string{}
		if in.Text() != "" {
			for _, quoted := range strings.Split(in.Text(), "\t") {
				arg, err := strconv.Unquote(quoted)
				if err != nil {
					fmt.Fprintln(os.Stderr, "bad input line:", in.Text())
					os.Exit(1)
				}
				args = append(args, arg)
			}
		}
		var out bytes.Buffer
		set := flag.NewFlagSet("Nerova", flag.ContinueOnError)
		set.SetOutput(&out)
		v := set.Bool("v", false, "Display version")
		t := set.Bool("t", false, "Test datastore connection")
		upgrade := set.Bool("upgrade", false, "Upgrade from host-local")
		on := set.Bool("on", true, "on by default")
		name := set.String("name", "def", "a `file` name\nsecond line")
		plain := set.String("plain", "", "plain text")
		outcome := "parsed"
		if err := set.Parse(args); err == flag.ErrHelp {
			outcome = "help"
		} else if err != nil {
			outcome = "failed"
		}
		rest := []string{}
		if outcome == "parsed" {
			rest = set.Args()
		}
		fmt.Printf("%s v=%v t=%v upgrade=%v on=%v name=%q plain=%q args=%q out=%q\n", outcome, *v, *t, *upgrade, *on,
			*name, *plain, rest, out.String())
	}
}
