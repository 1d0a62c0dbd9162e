// Reads one Go-quoted CNI_ARGS text per line and prints what the CNI library's loader makes
// of it: its error, or the record it filled.
package main

import (
	"bufio"
	"fmt"
	"net"
	"os"
	"strconv"

	"github.com/containernetworking/cni/pkg/types"
)

type podArgs struct {
	types.CommonArgs
	IP                         net.IP
	K8S_POD_NAME               types.UnmarshallableString
	K8S_POD_NAMESPACE          types.UnmarshallableString
	K8S_POD_INFRA_CONTAINER_ID types.UnmarshallableString
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		text, err := strconv.Unquote(in.Text())
		if err != nil {
			fmt.Fprintln(os.Stderr, "bad input line:", in.Text())
			os.Exit(1)
		}
		var a podArgs
		if err := types.LoadArgs(text, &a); err != nil {
			fmt.Printf("error %s\n", err)
			continue
		}
		ip := ""
		if a.IP != nil {
			ip = a.IP.String()
		}
		fmt.Printf("ok ignore=%v ip=%q name=%q namespace=%q infra=%q\n", bool(a.IgnoreUnknown), ip,
			a.K8S_POD_NAME, a.K8S_POD_NAMESPACE, a.K8S_POD_INFRA_CONTAINER_ID)
	}
}
