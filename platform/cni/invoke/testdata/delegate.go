// Reads one Go-quoted plugin name and one Go-quoted network configuration per line
// (tab-separated) and prints what the CNI library's ADD delegation to that plugin, found on
// CNI_PATH, gives: the result's version and JSON form, or the error.
package main

import (
	"bufio"
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"strconv"
	"strings"

	"github.com/containernetworking/cni/pkg/invoke"
	"github.com/containernetworking/cni/pkg/types"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		parts := strings.Split(in.Text(), "\t")
		if len(parts) != 2 {
			fmt.Fprintln(os.Stderr, "bad input line:", in.Text())
			os.Exit(1)
		}
		plugin, err1 := strconv.Unquote(parts[0])
		conf, err2 := strconv.Unquote(parts[1])
		if err1 != nil || err2 != nil {
			fmt.Fprintln(os.Stderr, "bad input line:", in.Text())
			os.Exit(1)
		}
		r, err := invoke.DelegateAdd(context.Background(), plugin, []byte(conf), nil)
		if err != nil {
			var cniErr *types.Error
			if errors.As(err, &cniErr) {
				fmt.Printf("error code=%d msg=%q details=%q\n", cniErr.Code, cniErr.Msg, cniErr.Details)
			} else {
				fmt.Printf("error %q\n", err.Error())
			}
			continue
		}
		out, err := json.Marshal(r)
		if err != nil {
			fmt.Printf("marshal error %q\n", err.Error())
			continue
		}
		fmt.Printf("ok %s %s\n", r.Version(), out)
	}
}
