// Reference for url_test.cc. Input lines:
//
//	p HEX   url.Parse, answered "err QUOTED-ERROR" or "ok" and the quoted parts: scheme,
//	        opaque, user ("-" when absent, else name, password and whether one was set), host,
//	        path, forceQuery, rawQuery and fragment
//	h HEX   the text of a URL holding only that host, without its leading "//"
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"net/url"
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

func main() {
	in := bufio.NewScanner(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	q := strconv.Quote
	for in.Scan() {
		f := strings.Split(in.Text(), " ")
		switch f[0] {
		case "p":
			u, err := url.Parse(text(f[1]))
			if err != nil {
				fmt.Fprintln(out, "err", q(err.Error()))
				continue
			}
			user := "-"
			if u.User != nil {
				password, set := u.User.Password()
				user = q(u.User.Username()) + " " + q(password) + " " + strconv.FormatBool(set)
			}
			fmt.Fprintln(out, "ok", q(u.Scheme), q(u.Opaque), user, q(u.Host), q(u.Path), u.ForceQuery,
				q(u.RawQuery), q(u.Fragment))
		case "h":
			fmt.Fprintln(out, strings.TrimPrefix((&url.URL{Host: text(f[1])}).String(), "//"))
		default:
			panic("unknown line " + in.Text())
		}
	}
}
