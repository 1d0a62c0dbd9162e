// The reference test plugin for the differential tests of platform/cni: the same behaviour as
// testdata/plugin_main.cc, built on the Go CNI library.
//
// ADD prints a fixed result, or the configuration's prevResult, in the configuration's version,
// or in the version its "printVersion" names ("1.0.0" when that is "1.1.0", a form this library
// does not know).
// ADD, CHECK and DEL fail when the configuration's "failAdd", "failCheck" or "failDel" object
// is present: with a CNI error of that code, or with a plain error when the code is 0.
package main

import (
	"encoding/json"
	"errors"
	"io"

	"github.com/containernetworking/cni/pkg/skel"
	"github.com/containernetworking/cni/pkg/types"
	_ "github.com/containernetworking/cni/pkg/types/100"
	"github.com/containernetworking/cni/pkg/types/create"
	"github.com/containernetworking/cni/pkg/version"
)

const fixedResult = `{
  "cniVersion": "1.0.0",
  "interfaces": [
    {"name": "eth0", "mac": "0a:58:0a:f4:00:05", "sandbox": "/var/run/netns/test"},
    {"name": "veth1", "mac": "0a:58:0a:f4:00:06"}
  ],
  "ips": [
    {"interface": 0, "address": "10.244.0.5/24", "gateway": "10.244.0.1"},
    {"interface": 0, "address": "fd00:10:244::5/64", "gateway": "fd00:10:244::1"},
    {"address": "10.245.0.7/16"}
  ],
  "routes": [
    {"dst": "0.0.0.0/0", "gw": "10.244.0.1"},
    {"dst": "::/0"},
    {"dst": "192.168.0.0/16"}
  ],
  "dns": {
    "nameservers": ["10.96.0.10"],
    "domain": "cluster.local",
    "search": ["svc.cluster.local"],
    "options": ["ndots:5"]
  }
}`

type failure struct {
	Code    uint   `json:"code"`
	Msg     string `json:"msg"`
	Details string `json:"details"`
}

type testConf struct {
	types.NetConf
	FailAdd      *failure `json:"failAdd"`
	FailCheck    *failure `json:"failCheck"`
	FailDel      *failure `json:"failDel"`
	PrintVersion string   `json:"printVersion"`
}

// The version answer names 1.1.0, as the plugins of this system answer.
type pluginInfo struct {
	CNIVersion         string   `json:"cniVersion"`
	SupportedVersions_ []string `json:"supportedVersions"`
}

func (p *pluginInfo) Encode(w io.Writer) error { return json.NewEncoder(w).Encode(p) }

func (p *pluginInfo) SupportedVersions() []string { return p.SupportedVersions_ }

func loadConf(args *skel.CmdArgs) (*testConf, error) {
	conf := &testConf{}
	if err := json.Unmarshal(args.StdinData, conf); err != nil {
		return nil, err
	}
	return conf, nil
}

func toError(f *failure) error {
	if f.Code == 0 {
		return errors.New(f.Msg)
	}
	return types.NewError(f.Code, f.Msg, f.Details)
}

func cmdAdd(args *skel.CmdArgs) error {
	conf, err := loadConf(args)
	if err != nil {
		return err
	}
	if conf.FailAdd != nil {
		return toError(conf.FailAdd)
	}
	printVersion := conf.CNIVersion
	switch conf.PrintVersion {
	case "":
	case "1.1.0":
		printVersion = "1.0.0"
	default:
		printVersion = conf.PrintVersion
	}
	if conf.RawPrevResult != nil {
		if err := version.ParsePrevResult(&conf.NetConf); err != nil {
			return err
		}
		return types.PrintResult(conf.PrevResult, printVersion)
	}
	result, err := create.Create("1.0.0", []byte(fixedResult))
	if err != nil {
		return err
	}
	return types.PrintResult(result, printVersion)
}

func cmdCheck(args *skel.CmdArgs) error {
	conf, err := loadConf(args)
	if err != nil {
		return err
	}
	if conf.FailCheck != nil {
		return toError(conf.FailCheck)
	}
	return nil
}

func cmdDel(args *skel.CmdArgs) error {
	conf, err := loadConf(args)
	if err != nil {
		return err
	}
	if conf.FailDel != nil {
		return toError(conf.FailDel)
	}
	return nil
}

func main() {
	info := &pluginInfo{
		CNIVersion:         "1.1.0",
		SupportedVersions_: []string{"0.1.0", "0.2.0", "0.3.0", "0.3.1", "0.4.0", "1.0.0"},
	}
	skel.PluginMain(cmdAdd, cmdCheck, cmdDel, info, "Nerova CNI test plugin")
}
