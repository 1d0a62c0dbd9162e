// Normalises request paths with Go's url.PathUnescape and path.Clean: one hex-encoded path per
// input line, one line out per path: "fail", or the hex-encoded result.
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"net/url"
	"os"
	"path"
	"regexp"
	"strings"
)

var encodedSeparator = regexp.MustCompile(`(?i)%(2e|2f|5c)`)

func normalize(p string) (string, bool) {
	if i := strings.IndexAny(p, "?#"); i >= 0 {
		p = p[:i]
	}
	decoded, err := url.PathUnescape(p)
	if err != nil {
		return "", false
	}
	if encodedSeparator.MatchString(decoded) || strings.Contains(decoded, "\x00") {
		return "", false
	}
	decoded = strings.ReplaceAll(decoded, "\\", "/")
	if !strings.HasPrefix(decoded, "/") {
		return "", false
	}
	if strings.Contains(decoded, ";") {
		segments := strings.Split(decoded, "/")
		for i, s := range segments {
			if j := strings.Index(s, ";"); j >= 0 {
				segments[i] = s[:j]
			}
		}
		decoded = strings.Join(segments, "/")
	}
	return path.Clean(decoded), true
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		raw, err := hex.DecodeString(in.Text())
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		if got, ok := normalize(string(raw)); ok {
			fmt.Fprintln(out, hex.EncodeToString([]byte(got)))
		} else {
			fmt.Fprintln(out, "fail")
		}
	}
}
