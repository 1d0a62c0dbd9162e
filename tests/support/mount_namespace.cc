#include "tests/support/mount_namespace.h"

#include "tests/support/process.h"

namespace nerova::tests {

bool MountNamespaceAvailable() {
  static const bool available = [] {
    auto probe = RunProcess({"unshare", "-m", "true"});
    return probe && probe->exitCode == 0;
  }();
  return available;
}

std::vector<std::string> InMountNamespace(const std::vector<BindMount>& mounts, const std::vector<std::string>& command) {
  // The pairs come first, then "--", then the command; sh binds each pair and execs the rest,
  // so the program keeps the process (and its signals) that the caller started.
  std::vector<std::string> argv = {
      "unshare", "-m", "--propagation", "private", "sh", "-c",
      "while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$2\" || exit 125; shift 2; done; shift; exec \"$@\"", "sh"};
  for (const BindMount& m : mounts) {
    argv.push_back(m.source.string());
    argv.push_back(m.target);
  }
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace nerova::tests
