// Reference outputs of Go's standard library for the hash and encoding functions.
//
// Each input line is "<operation> <hex of the input bytes>"; each output line answers one
// input line:
//
//	sum      -> sha1 sha224 sha256 md5 fnv32 fnv32a fnv64 fnv64a base32 base64url base64 hex
//	            (an encoding of the empty input is written as "-")
//	b32d, b64d, b64urld, hexd
//	         -> "ok <hex of the decoded bytes>" or "err <offset>" ("err" alone for hex)
package main

import (
	"bufio"
	"crypto/md5"
	"crypto/sha1"
	"crypto/sha256"
	"encoding/base32"
	"encoding/base64"
	"encoding/hex"
	"fmt"
	"hash/fnv"
	"os"
	"strings"
)

func orDash(s string) string {
	if s == "" {
		return "-"
	}
	return s
}

func decoded(b []byte, err error) string {
	if err == nil {
		return "ok " + hex.EncodeToString(b)
	}
	if offset, ok := err.(base64.CorruptInputError); ok {
		return fmt.Sprintf("err %d", int64(offset))
	}
	if offset, ok := err.(base32.CorruptInputError); ok {
		return fmt.Sprintf("err %d", int64(offset))
	}
	return "err"
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	b32 := base32.StdEncoding.WithPadding(base32.NoPadding)
	for in.Scan() {
		op, arg, _ := strings.Cut(in.Text(), " ")
		data, err := hex.DecodeString(arg)
		if err != nil {
			fmt.Fprintf(os.Stderr, "bad input line %q\n", in.Text())
			os.Exit(2)
		}
		switch op {
		case "sum":
			f32, f32a, f64, f64a := fnv.New32(), fnv.New32a(), fnv.New64(), fnv.New64a()
			f32.Write(data)
			f32a.Write(data)
			f64.Write(data)
			f64a.Write(data)
			fmt.Fprintf(out, "%x %x %x %x %08x %08x %016x %016x %s %s %s %s\n",
				sha1.Sum(data), sha256.Sum224(data), sha256.Sum256(data), md5.Sum(data),
				f32.Sum32(), f32a.Sum32(), f64.Sum64(), f64a.Sum64(),
				orDash(b32.EncodeToString(data)), orDash(base64.RawURLEncoding.EncodeToString(data)),
				orDash(base64.StdEncoding.EncodeToString(data)), orDash(hex.EncodeToString(data)))
		case "b32d":
			fmt.Fprintln(out, decoded(b32.DecodeString(string(data))))
		case "b64d":
			fmt.Fprintln(out, decoded(base64.StdEncoding.DecodeString(string(data))))
		case "b64urld":
			fmt.Fprintln(out, decoded(base64.RawURLEncoding.DecodeString(string(data))))
		case "hexd":
			fmt.Fprintln(out, decoded(hex.DecodeString(string(data))))
		default:
			fmt.Fprintf(os.Stderr, "unknown operation %q\n", op)
			os.Exit(2)
		}
	}
}
