// The IPAM plugin's entry with recording operations: each writes what it was given to
// standard error ("add|<container>|<netns>|<ifname>|<CNI_ARGS>|<path>|<stdin>"). ADD answers
// one address (or the result in NEROVA_TEST_RESULT) at the configuration's version; NEROVA_TEST_FAIL makes both fail with its text
// (with NEROVA_TEST_FAIL_CODE, as a CNI error of that code). ADD also logs one line at debug
// and one at info level, after the configuration's logging is in force.

#include "cni-plugin/pkg/ipamplugin/ipamplugin.h"
#include "platform/cni/error.h"
#include "platform/cni/netconf.h"
#include "platform/log/log.h"
#include "platform/os/env.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace nerova;
namespace cni = platform::cni;

void Record(std::string_view what, const cni::CmdArgs& a) {
  const std::string line = fmt::format("{}|{}|{}|{}|{}|{}|{}\n", what, a.containerID, a.netns, a.ifName, a.args,
                                       a.path, a.stdinData);
  std::fputs(line.c_str(), stderr);
}

std::optional<Error> Failure() {
  const std::string text = platform::os::ProcessEnv().Get("NEROVA_TEST_FAIL");
  if (text.empty()) {
    return std::nullopt;
  }
  const std::string code = platform::os::ProcessEnv().Get("NEROVA_TEST_FAIL_CODE");
  return code.empty() ? Error::New(text) : cni::NewCniError(static_cast<uint32_t>(std::stoul(code)), text);
}

}  // namespace

int main(int argc, char** argv) {
  cni_plugin::ipamplugin::Operations ops{
      .add = [](const Context&, const cni::CmdArgs& a) -> Result<cni::AnyResult> {
        Record("add", a);
        platform::log::Debug("add recorded at debug level");
        platform::log::Info("add recorded at info level");
        if (auto failure = Failure()) {
          return *failure;
        }
        NEROVA_TRY(cni::NetConf conf, cni::ParseNetConf(a.stdinData));
        const std::string given = platform::os::ProcessEnv().Get("NEROVA_TEST_RESULT");
        if (!given.empty()) {
          NEROVA_TRY(cni::AnyResult result, cni::DecodeResultFromBytes(given));
          return cni::ConvertResult(result, conf.cniVersion);
        }
        cni::ResultCurrent result{.cniVersion = std::string(cni::kCurrentVersion),
                                  .ips = {{.address = "10.0.0.5/26", .gateway = "10.0.0.1"}}};
        return cni::ConvertResult(result, conf.cniVersion.empty() ? "0.2.0" : conf.cniVersion);
      },
      .del = [](const Context&, const cni::CmdArgs& a) -> Result<void> {
        Record("del", a);
        if (auto failure = Failure()) {
          return *failure;
        }
        return Ok();
      },
      .migrate = [](const Context&, clientv3::Interface&, std::string_view node) -> Result<void> {
        std::fputs(fmt::format("migrate|{}\n", node).c_str(), stderr);
        return Ok();
      },
  };
  return cni_plugin::ipamplugin::Main("v9.8.7-test", std::vector<std::string>(argv + 1, argv + argc), ops);
}
