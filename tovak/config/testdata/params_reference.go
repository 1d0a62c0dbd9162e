// Reference for reference_test.cc: what the parameter types give for a text, computed with
// Go's standard library (strconv, time, fmt, net, net/url, regexp, strings). Each input line
// is "<kind> <text in hex>"; each output line is "ok <value>" or "err <error text>", quoted as
// strconv.Quote writes it, where the error text of a wrapped failure is the whole "failed to
// parse config parameter P; ..." text.
//
//	i  int                    base-0 64-bit integer
//	j  int32                  base-0 32-bit integer
//	m  mark-bitmask           base-0 unsigned 32-bit integer with two bits set
//	f  float                  64-bit float, as its bits in hex ("NaN" for any NaN)
//	s  seconds (no bounds)    the duration; past the 64-bit range of nanoseconds it saturates
//	l  millis                 likewise
//	q  the failure text of any parameter (its %#v quoting of the raw text)
//	p  ipv4, then ipv6        both results joined by " | "
//	c  cidr-list              the canonical networks
//	v  server-list            addresses with optional ports (no service entries)
//	u  endpoint-list          scheme://host/ for each entry
//	k  keyvaluelist           the pairs, sorted by key
//	d  keydurationlist        the pairs, sorted by key
//	r  QuoteMeta              the escaped text in hex
//	x  the fixed text patterns one "1"/"0" per pattern, in the order of patterns below
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"math"
	"math/bits"
	"net"
	"net/url"
	"os"
	"regexp"
	"sort"
	"strconv"
	"strings"
	"time"
)

var patterns = []string{
	"^.*$", "^[a-zA-Z0-9_.-]+$", `^([1-9]\d{0,3}/(?:second|minute|hour|day))?$`, `^[^:/]+:\d+$`,
	"^[a-zA-Z0-9_-]{1,15}(,[a-zA-Z0-9_-]{1,15})*$", "^[a-zA-Z0-9%: /_-]*$", "^[a-zA-Z0-9:._+-]{1,15}$",
	"^[a-zA-Z0-9:._+-]{1,64}$", `^/[^\s]+/$`, "^[a-zA-Z0-9_-]{1,15}$", "^[a-zA-Z0-9_.-]{1,15}$",
}

var keyValue = regexp.MustCompile(`\s*(\w+)=(.*)`)

func failed(raw, msg string) string {
	return "err " + fmt.Sprintf("failed to parse config parameter %v; value %#v: %v", "P", raw, msg)
}

func duration(f, scale float64) time.Duration {
	ns := f * scale
	if ns >= math.Exp2(63) {
		return math.MaxInt64
	}
	if ns <= -math.Exp2(63) {
		return math.MinInt64
	}
	return time.Duration(ns)
}

func seconds(s string, scale float64) string {
	f, err := strconv.ParseFloat(s, 64)
	if err != nil || math.IsNaN(f) {
		return failed(s, "invalid float")
	}
	if scale == 1e9 {
		if math.Trunc(f) < -math.Exp2(63) {
			return failed(s, fmt.Sprintf("value must be at least %v", int64(math.MinInt64)))
		}
		if math.Trunc(f) > math.Exp2(63) {
			return failed(s, fmt.Sprintf("value must be at most %v", int64(math.MaxInt64)))
		}
	}
	return "ok " + duration(f, scale).String()
}

// net.ParseIP, except that an IPv6 group of more than four digits is refused, as the system
// refuses it everywhere (Go reads "00001::" as 1::).
func parseIP(s string) net.IP {
	groups := s
	if i := strings.LastIndex(s, ":"); i >= 0 && strings.Contains(s[i:], ".") {
		groups = s[:i]
	}
	if strings.Contains(s, ":") {
		for _, g := range strings.Split(groups, ":") {
			if len(g) > 4 {
				return nil
			}
		}
	}
	return net.ParseIP(s)
}

func ip(s string, v4 bool) string {
	a := parseIP(s)
	if a == nil {
		return failed(s, "invalid IP")
	}
	if v4 && a.To4() == nil {
		return failed(s, "not an IPv4 address")
	}
	if !v4 && a.To4() != nil {
		return failed(s, "not an IPv6 address")
	}
	return "ok " + a.String()
}

// The canonical network of a CIDR or a bare address; an IPv4-mapped network prints in its
// IPv4 form, as the datastore's network type writes it.
func network(e string) (string, bool) {
	if i := strings.Index(e, "/"); i >= 0 && parseIP(e[:i]) == nil {
		return "", false
	}
	if _, n, err := net.ParseCIDR(e); err == nil {
		ones, size := n.Mask.Size()
		if size == 128 && n.IP.To4() != nil && ones >= 96 {
			return fmt.Sprintf("%s/%d", n.IP.To4(), ones-96), true
		}
		return n.String(), true
	}
	a := parseIP(e)
	if a == nil {
		return "", false
	}
	if a.To4() != nil {
		return a.To4().String() + "/32", true
	}
	return a.String() + "/128", true
}

func cidrs(s string) string {
	var out []string
	for _, piece := range strings.Split(s, ",") {
		e := strings.Trim(piece, " ")
		if e == "" {
			continue
		}
		n, ok := network(e)
		if !ok {
			return "err " + fmt.Sprintf("failed to parse config parameter %v; value %#v: %v", "P", piece, "invalid CIDR or IP "+e)
		}
		out = append(out, n)
	}
	return "ok " + fmt.Sprint(out)
}

func servers(s string) string {
	var out []string
	for _, piece := range strings.Split(s, ",") {
		e := strings.TrimSpace(piece)
		if e == "" {
			continue
		}
		addr, port := e, ""
		if i := strings.Index(e, "]:"); i >= 0 {
			if i == 0 {
				return "err " + fmt.Sprintf("failed to parse config parameter %v; value %#v: %v", "P", piece, `malformed bracketed server address: "]:" without an address before it`)
			}
			addr, port = e[1:i], e[i+2:]
		} else if strings.Count(e, ":") == 1 {
			i := strings.Index(e, ":")
			addr, port = e[:i], e[i+1:]
		}
		if parseIP(addr) == nil {
			return "err " + fmt.Sprintf("failed to parse config parameter %v; value %#v: %v", "P", piece, "invalid server IP '"+addr+"'")
		}
		n := int64(53)
		if port != "" {
			v, err := strconv.ParseInt(port, 10, 64)
			if err != nil {
				return "err " + fmt.Sprintf("failed to parse config parameter %v; value %#v: %v", "P", piece, "invalid port '"+port+"': "+err.Error())
			}
			if v < 0 || v > 65535 {
				return "err " + fmt.Sprintf("failed to parse config parameter %v; value %#v: %v", "P", piece, fmt.Sprintf("invalid port %d: should be between 0 and 65535", v))
			}
			n = v
		}
		out = append(out, fmt.Sprintf("{%s %d}", addr, n))
	}
	return "ok " + fmt.Sprint(out)
}

func endpoints(s string) string {
	var out []string
	for _, piece := range strings.Split(s, ",") {
		e := strings.Trim(piece, " ")
		if e == "" {
			continue
		}
		u, err := url.Parse(e)
		if err != nil {
			return failed(s, fmt.Sprintf("%v is not a valid URL", e))
		}
		if u.Path == "" {
			u.Path = "/"
		}
		if u.Opaque != "" || u.User != nil || u.Path != "/" || u.RawQuery != "" || u.ForceQuery || u.Fragment != "" {
			return failed(s, "endpoint contained unsupported URL part; expected http(s)://hostname:port only.")
		}
		out = append(out, (&url.URL{Scheme: u.Scheme, Host: u.Host, Path: "/"}).String())
	}
	return "ok " + fmt.Sprint(out)
}

func keyValues(s string) (map[string]string, error) {
	values := map[string]string{}
	if strings.TrimSpace(s) == "" {
		return values, nil
	}
	var invalid []string
	for _, e := range strings.Split(s, ",") {
		if e == "" {
			continue
		}
		m := keyValue.FindStringSubmatch(e)
		if m == nil {
			invalid = append(invalid, e)
			continue
		}
		values[m[1]] = m[2]
	}
	if len(invalid) > 0 {
		return nil, fmt.Errorf("invalid items %v", invalid)
	}
	return values, nil
}

func sortedKeys[V any](m map[string]V) []string {
	keys := make([]string, 0, len(m))
	for k := range m {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	return keys
}

func kvList(s string, durations bool) string {
	values, err := keyValues(s)
	if err != nil {
		return "err " + err.Error()
	}
	var out []string
	for _, k := range sortedKeys(values) {
		v := values[k]
		if durations {
			d, err := time.ParseDuration(strings.TrimSpace(v))
			if err != nil {
				return "err " + err.Error()
			}
			v = d.String()
		}
		out = append(out, k+":"+v)
	}
	return "ok map[" + strings.Join(out, " ") + "]"
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	compiled := make([]*regexp.Regexp, len(patterns))
	for i, p := range patterns {
		compiled[i] = regexp.MustCompile(p)
	}
	for in.Scan() {
		f := strings.Split(in.Text(), " ")
		b, err := hex.DecodeString(f[1])
		if err != nil {
			panic(err)
		}
		s := string(b)
		var answer string
		switch f[0] {
		case "i":
			if v, err := strconv.ParseInt(s, 0, 64); err != nil {
				answer = failed(s, "invalid int")
			} else {
				answer = fmt.Sprint("ok ", v)
			}
		case "j":
			if v, err := strconv.ParseInt(s, 0, 32); err != nil {
				answer = failed(s, "invalid 32-bit int")
			} else {
				answer = fmt.Sprint("ok ", v)
			}
		case "m":
			if v, err := strconv.ParseUint(s, 0, 32); err != nil {
				answer = failed(s, "invalid mark: should be 32-bit int")
			} else if bits.OnesCount64(v) < 2 {
				answer = failed(s, "invalid mark: needs to have 2 bits set")
			} else {
				answer = fmt.Sprint("ok ", v)
			}
		case "f":
			if v, err := strconv.ParseFloat(s, 64); err != nil {
				answer = failed(s, "invalid float")
			} else if math.IsNaN(v) {
				answer = "ok NaN"
			} else {
				answer = fmt.Sprintf("ok %x", math.Float64bits(v))
			}
		case "s":
			answer = seconds(s, 1e9)
		case "l":
			answer = seconds(s, 1e6)
		case "q":
			answer = failed(s, "m")
		case "p":
			answer = ip(s, true) + " | " + ip(s, false)
		case "c":
			answer = cidrs(s)
		case "v":
			answer = servers(s)
		case "u":
			answer = endpoints(s)
		case "k":
			answer = kvList(s, false)
		case "d":
			answer = kvList(s, true)
		case "r":
			answer = "ok " + hex.EncodeToString([]byte(regexp.QuoteMeta(s)))
		case "x":
			answer = "ok "
			for _, re := range compiled {
				if re.MatchString(s) {
					answer += "1"
				} else {
					answer += "0"
				}
			}
		default:
			panic("unknown line " + in.Text())
		}
		fmt.Fprintln(out, strconv.Quote(answer))
	}
}
