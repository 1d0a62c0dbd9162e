// Asks each plugin named on the command line for its version answer through the Go CNI
// library's invoke.GetVersionInfo and prints the answer's versions, one plugin a line.
package main

import (
	"context"
	"fmt"
	"os"

	"github.com/containernetworking/cni/pkg/invoke"
)

func main() {
	for _, plugin := range os.Args[1:] {
		info, err := invoke.GetVersionInfo(context.Background(), plugin, nil)
		if err != nil {
			fmt.Println("error:", err)
			continue
		}
		fmt.Println(info.SupportedVersions())
	}
}
