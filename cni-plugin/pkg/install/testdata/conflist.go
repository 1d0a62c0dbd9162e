// Reads a network configuration list from standard input with the Go CNI library's own reader
// and prints what it read: the list's name and version, then each plugin's type and name, or
// the reader's error.
package main

import (
	"fmt"
	"io"
	"os"

	"github.com/containernetworking/cni/libcni"
)

func main() {
	bytes, err := io.ReadAll(os.Stdin)
	if err != nil {
		fmt.Println("error:", err)
		return
	}
	list, err := libcni.ConfListFromBytes(bytes)
	if err != nil {
		fmt.Println("error:", err)
		return
	}
	fmt.Printf("%s %s", list.Name, list.CNIVersion)
	for _, plugin := range list.Plugins {
		fmt.Printf(" %s/%s", plugin.Network.Type, plugin.Network.Name)
	}
	fmt.Println()
}
