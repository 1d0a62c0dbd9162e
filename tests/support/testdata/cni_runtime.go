// A container runtime's side of CNI, built on the Go CNI library: reads one request from
// standard input, runs its steps in order over the plugin folder it names and prints one JSON
// line per step on standard output.
//
// The request:
//
//	{"pluginDir": "...", "cacheDir": "...", "conflist": {...},
//	 "runtime": {"containerID": "c1", "netns": "/var/run/netns/c1", "ifName": "eth0",
//	             "args": [["K8S_POD_NAME", "web-0"]], "capabilityArgs": {"dns": {...}}},
//	 "steps": ["validate", "add", "check", "del", "del"],
//	 "plugin": {"type": "nerova-ipam", "conf": {...}}}
//
// Steps over the list: "validate" (ValidateNetworkList), "add" (AddNetworkList, then the
// result cached for the list), "check" (CheckNetworkList), "del" (DelNetworkList), "cached"
// (GetNetworkListCachedResult). Steps over the one plugin of "plugin", run as a plugin
// delegating to it would: "exec-add" (its result read with the library's result types at the
// configuration's version), "exec-del".
//
// Each line: {"step": ..., "error": text, "code": the CNI error code (0 when none or the
// failure was no plugin error), "result": the result as the library encodes it at its own
// version, "current": the result converted to the library's newest version, "cniVersion": the
// result's version, "capabilities": the list's capabilities, sorted}.
package main

import (
	"bufio"
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"sort"
	"strings"

	"github.com/containernetworking/cni/libcni"
	"github.com/containernetworking/cni/pkg/invoke"
	"github.com/containernetworking/cni/pkg/types"
	types100 "github.com/containernetworking/cni/pkg/types/100"
)

type runtimeArgs struct {
	ContainerID    string                 `json:"containerID"`
	NetNS          string                 `json:"netns"`
	IfName         string                 `json:"ifName"`
	Args           [][2]string            `json:"args"`
	CapabilityArgs map[string]interface{} `json:"capabilityArgs"`
}

type pluginRequest struct {
	Type string          `json:"type"`
	Conf json.RawMessage `json:"conf"`
}

type request struct {
	PluginDir string          `json:"pluginDir"`
	CacheDir  string          `json:"cacheDir"`
	Conflist  json.RawMessage `json:"conflist"`
	Runtime   runtimeArgs     `json:"runtime"`
	Steps     []string        `json:"steps"`
	Plugin    *pluginRequest  `json:"plugin"`
}

type outcome struct {
	Step         string          `json:"step"`
	Error        string          `json:"error,omitempty"`
	Code         uint            `json:"code,omitempty"`
	Result       json.RawMessage `json:"result,omitempty"`
	Current      json.RawMessage `json:"current,omitempty"`
	CNIVersion   string          `json:"cniVersion,omitempty"`
	Capabilities []string        `json:"capabilities,omitempty"`
}

func fail(out *outcome, err error) {
	out.Error = err.Error()
	var cniErr *types.Error
	if errors.As(err, &cniErr) {
		out.Code = cniErr.Code
	}
}

// Records result at its own version and converted to the newest one.
func describe(out *outcome, result types.Result) {
	if result == nil {
		return
	}
	out.CNIVersion = result.Version()
	if bytes, err := json.Marshal(result); err == nil {
		out.Result = bytes
	} else {
		fail(out, err)
		return
	}
	current, err := types100.NewResultFromResult(result)
	if err != nil {
		fail(out, fmt.Errorf("converting the result to %s: %w", types100.ImplementedSpecVersion, err))
		return
	}
	if bytes, err := json.Marshal(current); err == nil {
		out.Current = bytes
	} else {
		fail(out, err)
	}
}

func main() {
	input, err := io.ReadAll(os.Stdin)
	if err != nil {
		fmt.Fprintln(os.Stderr, "reading the request:", err)
		os.Exit(2)
	}
	var req request
	if err := json.Unmarshal(input, &req); err != nil {
		fmt.Fprintln(os.Stderr, "decoding the request:", err)
		os.Exit(2)
	}
	var list *libcni.NetworkConfigList
	if len(req.Conflist) > 0 {
		if list, err = libcni.ConfListFromBytes(req.Conflist); err != nil {
			fmt.Fprintln(os.Stderr, "reading the network configuration list:", err)
			os.Exit(2)
		}
	}
	paths := []string{req.PluginDir}
	exec := &invoke.DefaultExec{RawExec: &invoke.RawExec{Stderr: os.Stderr}}
	cni := libcni.NewCNIConfigWithCacheDir(paths, req.CacheDir, exec)
	rt := &libcni.RuntimeConf{
		ContainerID:    req.Runtime.ContainerID,
		NetNS:          req.Runtime.NetNS,
		IfName:         req.Runtime.IfName,
		Args:           req.Runtime.Args,
		CapabilityArgs: req.Runtime.CapabilityArgs,
		CacheDir:       req.CacheDir,
	}
	ctx := context.Background()
	writer := bufio.NewWriter(os.Stdout)
	defer writer.Flush()
	for _, step := range req.Steps {
		out := outcome{Step: step}
		needsList := !strings.HasPrefix(step, "exec-")
		switch {
		case needsList && list == nil:
			out.Error = "no network configuration list in the request"
		case !needsList && req.Plugin == nil:
			out.Error = "no plugin in the request"
		}
		if out.Error != "" {
			emit(writer, out)
			continue
		}
		switch step {
		case "validate":
			caps, err := cni.ValidateNetworkList(ctx, list)
			if err != nil {
				fail(&out, err)
			}
			sort.Strings(caps)
			out.Capabilities = caps
		case "add":
			result, err := cni.AddNetworkList(ctx, list, rt)
			if err != nil {
				fail(&out, err)
			} else {
				describe(&out, result)
			}
		case "check":
			if err := cni.CheckNetworkList(ctx, list, rt); err != nil {
				fail(&out, err)
			}
		case "del":
			if err := cni.DelNetworkList(ctx, list, rt); err != nil {
				fail(&out, err)
			}
		case "cached":
			result, err := cni.GetNetworkListCachedResult(list, rt)
			if err != nil {
				fail(&out, err)
			} else {
				describe(&out, result)
			}
		case "exec-add", "exec-del":
			pluginPath, err := invoke.FindInPath(req.Plugin.Type, paths)
			if err != nil {
				fail(&out, err)
				break
			}
			args := &invoke.Args{
				Command:     strings.ToUpper(strings.TrimPrefix(step, "exec-")),
				ContainerID: rt.ContainerID,
				NetNS:       rt.NetNS,
				PluginArgs:  rt.Args,
				IfName:      rt.IfName,
				Path:        req.PluginDir,
			}
			if step == "exec-add" {
				result, err := invoke.ExecPluginWithResult(ctx, pluginPath, req.Plugin.Conf, args, exec)
				if err != nil {
					fail(&out, err)
				} else {
					describe(&out, result)
				}
			} else if err := invoke.ExecPluginWithoutResult(ctx, pluginPath, req.Plugin.Conf, args, exec); err != nil {
				fail(&out, err)
			}
		default:
			out.Error = "unknown step " + step
		}
		emit(writer, out)
	}
}

func emit(writer *bufio.Writer, out outcome) {
	bytes, err := json.Marshal(out)
	if err != nil {
		bytes = []byte(fmt.Sprintf(`{"step":%q,"error":%q}`, out.Step, err.Error()))
	}
	writer.Write(bytes)
	writer.WriteByte('\n')
}
