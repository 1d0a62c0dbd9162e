// A CNI plugin for tests, built on platform/cni; testdata/refplugin/main.go is its twin on
// the Go CNI library, and the differential tests run both with the same input.
//
// ADD prints a fixed result, or the configuration's prevResult, in the configuration's
// version, or in the version its "printVersion" names. ADD, CHECK and DEL fail when the configuration's "failAdd", "failCheck" or
// "failDel" object is present: with a CNI error of that code, or a plain error when the code
// is 0.

#include "lib/std/errors/errors.h"
#include "lib/std/json/fields.h"
#include "platform/cni/dispatch.h"
#include "platform/cni/error.h"
#include "platform/cni/netconf.h"
#include "platform/cni/result.h"
#include "platform/cni/version.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace {

namespace cni = nerova::platform::cni;
namespace json = nerova::stdx::json;
using nerova::Error;
using nerova::Result;

struct Failure {
  uint32_t code = 0;
  std::string msg;
  std::string details;

  static constexpr auto JsonFields() {
    return json::Fields("failure", json::Field("code", &Failure::code), json::Field("msg", &Failure::msg),
                        json::Field("details", &Failure::details));
  }
};

struct TestConf {
  cni::NetConf netConf;
  std::optional<Failure> failAdd;
  std::optional<Failure> failCheck;
  std::optional<Failure> failDel;
  std::string printVersion;

  static constexpr auto JsonFields() {
    return json::Fields("testConf", json::Inline(&TestConf::netConf), json::Field("failAdd", &TestConf::failAdd),
                        json::Field("failCheck", &TestConf::failCheck), json::Field("failDel", &TestConf::failDel),
                        json::Field("printVersion", &TestConf::printVersion));
  }
};

cni::ResultCurrent FixedResult() {
  cni::ResultCurrent result;
  result.cniVersion = std::string(cni::kCurrentVersion);
  cni::Interface eth0;
  eth0.name = "eth0";
  eth0.mac = "0a:58:0a:f4:00:05";
  eth0.sandbox = "/var/run/netns/test";
  cni::Interface veth1;
  veth1.name = "veth1";
  veth1.mac = "0a:58:0a:f4:00:06";
  result.interfaces = {eth0, veth1};
  cni::IPConfig v4;
  v4.interfaceIndex = 0;
  v4.address = "10.244.0.5/24";
  v4.gateway = "10.244.0.1";
  cni::IPConfig v6;
  v6.interfaceIndex = 0;
  v6.address = "fd00:10:244::5/64";
  v6.gateway = "fd00:10:244::1";
  cni::IPConfig extra;
  extra.address = "10.245.0.7/16";
  result.ips = {v4, v6, extra};
  cni::Route defaultV4;
  defaultV4.dst = "0.0.0.0/0";
  defaultV4.gw = "10.244.0.1";
  cni::Route defaultV6;
  defaultV6.dst = "::/0";
  cni::Route local;
  local.dst = "192.168.0.0/16";
  result.routes = {defaultV4, defaultV6, local};
  result.dns.nameservers = {"10.96.0.10"};
  result.dns.domain = "cluster.local";
  result.dns.search = {"svc.cluster.local"};
  result.dns.options = {"ndots:5"};
  return result;
}

Error ToError(const Failure& failure) {
  if (failure.code == 0) {
    return Error::New(failure.msg);
  }
  return cni::NewCniError(failure.code, failure.msg, failure.details);
}

Result<void> CmdAdd(const cni::CmdArgs& args, std::ostream& out) {
  NEROVA_TRY(const TestConf conf, cni::DecodeConfig<TestConf>(args.stdinData));
  if (conf.failAdd) {
    return ToError(*conf.failAdd);
  }
  const std::string& version = conf.printVersion.empty() ? conf.netConf.cniVersion : conf.printVersion;
  NEROVA_TRY(const std::optional<cni::AnyResult> prev, cni::ParsePrevResult(conf.netConf));
  if (prev) {
    return cni::PrintResult(*prev, version, out);
  }
  return cni::PrintResult(FixedResult(), version, out);
}

Result<void> CmdCheck(const cni::CmdArgs& args, std::ostream&) {
  NEROVA_TRY(const TestConf conf, cni::DecodeConfig<TestConf>(args.stdinData));
  if (conf.failCheck) {
    return ToError(*conf.failCheck);
  }
  return nerova::Ok();
}

Result<void> CmdDel(const cni::CmdArgs& args, std::ostream&) {
  NEROVA_TRY(const TestConf conf, cni::DecodeConfig<TestConf>(args.stdinData));
  if (conf.failDel) {
    return ToError(*conf.failDel);
  }
  return nerova::Ok();
}

}  // namespace

int main() {
  const cni::PluginInfo info = cni::PluginSupports({"0.1.0", "0.2.0", "0.3.0", "0.3.1", "0.4.0", "1.0.0"});
  return cni::PluginMain({.add = CmdAdd, .check = CmdCheck, .del = CmdDel}, info, "Nerova CNI test plugin");
}
