#include "cmd/nerova-windows/entry.h"

#include "cmd/nerova-windows/tree.h"
#include "lib/std/errors/panic.h"
#include "pkg/buildinfo/buildinfo.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::cmd::nerova_windows {
namespace {

// The file-name part of a program path: the text after its last path separator or drive colon.
std::string_view FileName(std::string_view program) {
  const size_t cut = program.find_last_of("/\\:");
  return cut == std::string_view::npos ? program : program.substr(cut + 1);
}

int Dispatch(const std::vector<std::string>& words, std::string_view program, const Slots& slots,
             const platform::os::Env& env) {
  const std::string_view name = FileName(program);
  if (name == "nerova-ipam" || name == "nerova-ipam.exe") {
    slots.ipamPlugin(PluginRun{.args = words, .version = std::string(pkg::buildinfo::Version())});
    return 0;
  }
  if (!env.Get("CNI_COMMAND").empty()) {
    slots.cniPlugin(PluginRun{.args = words, .version = std::string(pkg::buildinfo::Version())});
    return 0;
  }
  return ExecuteCommandLine(words, slots);
}

}  // namespace

int Main(int argc, const char* const* argv, const Slots& slots, const platform::os::Env& env) {
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return Dispatch(words, program, slots, env);
  } catch (const Panic&) {
    // The panic line is written (the logger's outputs hold nothing back); whatever else the
    // process buffered goes out before it aborts.
    std::fflush(nullptr);
    std::abort();
  }
}

}  // namespace nerova::cmd::nerova_windows
