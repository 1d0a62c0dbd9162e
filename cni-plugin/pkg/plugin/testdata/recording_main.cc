// The CNI plugin's entry with recording handlers in place of pod set-up. Each handler writes
// "<add|del>|<container>|<netns>|<ifname>|<args>|CNI_ARGS=<process value>" to standard error,
// then acts by NEROVA_TEST_MODE:
//   (unset)         ADD prints one address at the configuration's version; DEL nothing
//   fail            the error "handler failed"
//   throw           throws std::runtime_error("boom")
//   set-then-panic  records the error "earlier", then throws a Panic("kaboom")
//   throw-other     throws an int
//   delegate        delegates to the configuration's IPAM type through the delegation
//                   executor and prints what it answered (DEL: nothing)
// The in-process IPAM operations record "ipam-add|..." or "ipam-del|..." likewise and answer
// one address.

#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/plugin/plugin.h"
#include "lib/std/errors/panic.h"
#include "platform/cni/invoke/invoke.h"
#include "platform/cni/netconf.h"
#include "platform/os/env.h"

#include <fmt/format.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace nerova;
namespace cni = platform::cni;

void Record(std::string_view what, const cni::CmdArgs& a) {
  const std::string line = fmt::format("{}|{}|{}|{}|{}|CNI_ARGS={}\n", what, a.containerID, a.netns, a.ifName, a.args,
                                       platform::os::ProcessEnv().Get("CNI_ARGS"));
  std::fputs(line.c_str(), stderr);
}

Result<cni::AnyResult> OneAddress(std::string_view stdinData) {
  NEROVA_TRY(cni::NetConf conf, cni::ParseNetConf(stdinData));
  cni::ResultCurrent result{.cniVersion = std::string(cni::kCurrentVersion),
                            .ips = {{.address = "10.0.0.5/26", .gateway = "10.0.0.1"}}};
  return cni::ConvertResult(result, conf.cniVersion.empty() ? "0.2.0" : conf.cniVersion);
}

Result<void> Handle(std::string_view what, const cni::CmdArgs& a, std::ostream& out, std::optional<Error>& errSoFar) {
  Record(what, a);
  const std::string mode = platform::os::ProcessEnv().Get("NEROVA_TEST_MODE");
  if (mode == "fail") {
    return Error::New("handler failed");
  }
  if (mode == "throw") {
    throw std::runtime_error("boom");
  }
  if (mode == "set-then-panic") {
    errSoFar = Error::New("earlier");
    throw Panic("kaboom");
  }
  if (mode == "throw-other") {
    throw 42;
  }
  NEROVA_TRY(cni::NetConf conf, cni::ParseNetConf(a.stdinData));
  if (mode == "delegate") {
    cni::invoke::Exec& exec = cni_plugin::utils::DelegationExec();
    if (what == "del") {
      return cni::invoke::DelegateDel(Context::Background(), conf.ipam.type, a.stdinData, exec);
    }
    NEROVA_TRY(cni::AnyResult result, cni::invoke::DelegateAdd(Context::Background(), conf.ipam.type, a.stdinData, exec));
    return cni::PrintResult(result, conf.cniVersion, out);
  }
  if (what == "del") {
    return Ok();
  }
  NEROVA_TRY(cni::AnyResult result, OneAddress(a.stdinData));
  return cni::PrintResult(result, conf.cniVersion, out);
}

}  // namespace

int main(int argc, char** argv) {
  cni_plugin::plugin::Handlers handlers{
      .add = [](const cni::CmdArgs& a, std::ostream& out,
                std::optional<Error>& err) { return Handle("add", a, out, err); },
      .del = [](const cni::CmdArgs& a, std::ostream& out,
                std::optional<Error>& err) { return Handle("del", a, out, err); },
      .ipam = {
          .add = [](const Context&, const cni::CmdArgs& a) -> Result<cni::AnyResult> {
            Record("ipam-add", a);
            return OneAddress(a.stdinData);
          },
          .del = [](const Context&, const cni::CmdArgs& a) -> Result<void> {
            Record("ipam-del", a);
            return Ok();
          },
          .migrate = nullptr,
      }};
  return cni_plugin::plugin::Main("v9.8.7-test", std::vector<std::string>(argv + 1, argv + argc), handlers);
}
