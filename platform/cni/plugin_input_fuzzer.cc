// Fuzz entry point of what a container runtime hands a plugin: any standard input, through the
// whole ADD dispatch (syntax check, network-name checks, configuration and prevResult decoding)
// and through the result decoder and its conversions, ends in an answer or a CNI error, never
// a crash or a hang.

#include "platform/cni/dispatch.h"
#include "platform/cni/netconf.h"
#include "platform/cni/result.h"
#include "platform/cni/version.h"
#include "platform/os/env.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace {

namespace cni = nerova::platform::cni;

// An ADD handler that reads the configuration and its prevResult and prints the latter back at
// the configuration's version, as a chained plugin does.
nerova::Result<void> Add(const cni::CmdArgs& args, std::ostream& out) {
  NEROVA_TRY(cni::NetConf conf, cni::ParseNetConf(args.stdinData));
  NEROVA_TRY(auto prev, cni::ParsePrevResult(conf));
  if (prev) {
    return cni::PrintResult(*prev, conf.cniVersion, out);
  }
  return nerova::Ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  nerova::platform::os::FakeEnv env{{"CNI_COMMAND", "ADD"},
                                    {"CNI_CONTAINERID", "c1"},
                                    {"CNI_NETNS", "/var/run/netns/x"},
                                    {"CNI_IFNAME", "eth0"},
                                    {"CNI_PATH", "/opt/cni/bin"}};
  std::istringstream in{std::string(input)};
  std::ostringstream out;
  std::ostringstream err;
  const cni::PluginIo io{.env = env, .in = in, .out = out, .err = err, .maxStdinBytes = 1 << 20};
  const cni::PluginInfo info = cni::PluginSupports({"0.1.0", "0.2.0", "0.3.0", "0.3.1", "0.4.0", "1.0.0"});
  const int status = cni::Dispatch(io, cni::PluginFuncs{.add = Add}, info, "fuzz");
  if (status != 0 && status != 1) {
    __builtin_trap();
  }

  // The same bytes as a result, converted to every version and printed.
  if (auto result = cni::DecodeResultFromBytes(input)) {
    for (const std::string& version : cni::ResultVersions()) {
      if (auto converted = cni::ConvertResult(*result, version)) {
        std::ostringstream printed;
        (void)cni::PrintResult(*converted, version, printed);
      }
    }
  }
  return 0;
}
