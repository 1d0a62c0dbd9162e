// Outside input as the system's error texts and log lines show it: at most its first 128
// bytes (whole runes; an invalid byte counts as one), followed by "... (N bytes)" when cut.
// Shown as it stands, every run of invalid UTF-8 becomes one U+FFFD; quoted, it is Go's
// strconv.Quote of the part shown. Reference programs build with this file beside their
// own to word the messages they compare the way the system words them.
package main

import (
	"errors"
	"fmt"
	"net"
	"strconv"
	"strings"
	"unicode/utf8"
)

const excerptBytes = 128

func excerptHead(s string) string {
	if len(s) <= excerptBytes {
		return s
	}
	n := 0
	for n < len(s) {
		_, size := utf8.DecodeRuneInString(s[n:])
		if n+size > excerptBytes {
			break
		}
		n += size
	}
	return s[:n]
}

func excerptMark(s string) string {
	if len(s) <= excerptBytes {
		return ""
	}
	return fmt.Sprintf("... (%d bytes)", len(s))
}

func excerpt(s string) string { return strings.ToValidUTF8(excerptHead(s), "\uFFFD") + excerptMark(s) }

func quoteExcerpt(s string) string { return strconv.Quote(excerptHead(s)) + excerptMark(s) }

// excerptError is err's text with the input that a strconv or net parse error echoes shown
// as an excerpt.
func excerptError(err error) string {
	var numErr *strconv.NumError
	if errors.As(err, &numErr) {
		return "strconv." + numErr.Func + ": parsing " + quoteExcerpt(numErr.Num) + ": " + numErr.Err.Error()
	}
	var parseErr *net.ParseError
	if errors.As(err, &parseErr) {
		return "invalid " + parseErr.Type + ": " + excerpt(parseErr.Text)
	}
	var addrErr *net.AddrError
	if errors.As(err, &addrErr) && addrErr.Addr != "" {
		return "address " + excerpt(addrErr.Addr) + ": " + addrErr.Err
	}
	return err.Error()
}
