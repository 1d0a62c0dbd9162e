// Reference for the text parsers of api/numorstring, built on Go's strconv, strings and
// regexp. Each input line is a Go-quoted string; each output line gives, for that text:
//
//	u8=<the unsigned 8-bit decimal value, or the parser's error>
//	port=<the port read by the three port patterns, or the error>
//	as=<the AS number, plain or dotted, or "invalid">
//	dscp=<the code point and the validation result of the text as a DSCP name>
//	v1=<the text lower-cased as a v1 protocol name>
//	fold=<the DSCP class name the text equals without regard to case, or "-">
package main

import (
	"bufio"
	"fmt"
	"os"
	"regexp"
	"strconv"
	"strings"
)

var (
	singlePort = regexp.MustCompile(`^\d+$`)
	portRange  = regexp.MustCompile(`^(\d+):(\d+)$`)
	portName   = regexp.MustCompile(`^[a-zA-Z0-9_.-]{1,128}$`)
)

var dscpClasses = map[string]uint8{
	"DF": 0, "EF": 46, "AF11": 10, "AF12": 12, "AF13": 14, "AF21": 18, "AF22": 20, "AF23": 22,
	"AF31": 26, "AF32": 28, "AF33": 30, "AF41": 34, "AF42": 36, "AF43": 38, "CS0": 0, "CS1": 8,
	"CS2": 16, "CS3": 24, "CS4": 32, "CS5": 40, "CS6": 48,
}

func u8(s string) string {
	n, err := strconv.ParseUint(s, 10, 8)
	if err != nil {
		return excerptError(err)
	}
	return strconv.FormatUint(n, 10)
}

func port(s string) string {
	if singlePort.MatchString(s) {
		n, err := strconv.ParseUint(s, 10, 16)
		if err != nil {
			return fmt.Sprintf("invalid port format (%s)", excerpt(s))
		}
		return strconv.FormatUint(n, 10)
	}
	if m := portRange.FindStringSubmatch(s); m != nil {
		lo, err := strconv.ParseUint(m[1], 10, 16)
		if err != nil {
			return fmt.Sprintf("invalid minimum port number in range (%s)", excerpt(s))
		}
		hi, err := strconv.ParseUint(m[2], 10, 16)
		if err != nil {
			return fmt.Sprintf("invalid maximum port number in range (%s)", excerpt(s))
		}
		if lo > hi {
			return fmt.Sprintf("minimum port number (%d) is greater than maximum port number (%d) in port range", lo, hi)
		}
		if lo == hi {
			return strconv.FormatUint(lo, 10)
		}
		return fmt.Sprintf("%d:%d", lo, hi)
	}
	if !portName.MatchString(s) {
		return fmt.Sprintf("invalid name for named port (%s)", excerpt(s))
	}
	return s
}

func asNumber(s string) string {
	if n, err := strconv.ParseUint(s, 10, 32); err == nil {
		return strconv.FormatUint(n, 10)
	}
	parts := strings.Split(s, ".")
	if len(parts) == 2 {
		hi, err1 := strconv.ParseUint(parts[0], 10, 16)
		lo, err2 := strconv.ParseUint(parts[1], 10, 16)
		if err1 == nil && err2 == nil {
			return strconv.FormatUint(hi*65536+lo, 10)
		}
	}
	return "invalid"
}

func dscp(s string) string {
	if n, err := strconv.ParseUint(s, 10, 8); err == nil {
		if n >= 64 {
			return fmt.Sprintf("%d/DSCP must be between 0 and 63", n)
		}
		return fmt.Sprintf("%d/ok", n)
	}
	if v, ok := dscpClasses[strings.ToUpper(strings.TrimSpace(s))]; ok {
		return fmt.Sprintf("%d/ok", v)
	}
	return fmt.Sprintf("0/%s is not a valid DSCP value", excerpt(s))
}

// The class name equal to s under strings.EqualFold, or "-".
func dscpFold(s string) string {
	for name := range dscpClasses {
		if strings.EqualFold(s, name) {
			return name
		}
	}
	return "-"
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		s, err := strconv.Unquote(in.Text())
		if err != nil {
			fmt.Fprintf(os.Stderr, "bad input line %q: %v\n", in.Text(), err)
			os.Exit(2)
		}
		fmt.Fprintf(out, "u8=%q port=%q as=%q dscp=%q v1=%q fold=%q\n", u8(s), port(s), asNumber(s), dscp(s),
			strings.ToLower(s), dscpFold(s))
	}
}
