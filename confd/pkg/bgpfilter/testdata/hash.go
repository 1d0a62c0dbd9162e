// Reference outputs of the name hashing, written over Go's crypto/sha256.
//
// Each input line is "<max length> <hex of the name>" and gets one output line:
// "<hex of the TruncateAndHashName result, or its error>|<HashToIPv4 of the name>".
package main

import (
	"bufio"
	"crypto/sha256"
	"encoding/hex"
	"fmt"
	"os"
	"strconv"
	"strings"
)

const minSize = 17

func truncateAndHashName(name string, maxLen int) (string, error) {
	if len(name) <= maxLen {
		return name, nil
	}
	if maxLen <= minSize {
		return "", fmt.Errorf("max truncated string length must be greater than the minimum size of %d", minSize)
	}
	sum := sha256.Sum256([]byte(name))
	h := strings.ToUpper(hex.EncodeToString(sum[:]))
	return name[:maxLen-minSize] + "_" + h[:16], nil
}

func hashToIPv4(text string) string {
	sum := sha256.Sum256([]byte(text))
	b0 := sum[0]
	if b0 >= 224 {
		b0 -= 32
	}
	return fmt.Sprintf("%d.%d.%d.%d", b0, sum[1], sum[2], sum[3])
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		f := strings.Fields(in.Text())
		maxLen, _ := strconv.Atoi(f[0])
		name := ""
		if f[1] != "-" {
			b, err := hex.DecodeString(f[1])
			if err != nil {
				panic(err)
			}
			name = string(b)
		}
		short, err := truncateAndHashName(name, maxLen)
		short = hex.EncodeToString([]byte(short))
		if err != nil {
			short = err.Error()
		}
		fmt.Fprintf(out, "%s|%s\n", short, hashToIPv4(name))
	}
}
