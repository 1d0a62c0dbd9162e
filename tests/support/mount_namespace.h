#pragma once
// tests/support/mount_namespace.h: runs a program inside a private mount namespace where fixed
// paths of the system are folders of the test, so the real binary runs at its real paths and
// nothing outside the test's folder changes.
//
//   NEROVA_REQUIRE_MOUNT_NAMESPACE();
//   auto run = RunProcess(InMountNamespace({{.source = dir / "run", .target = "/var/run"}},
//                                          {binary, "component", "node", "flows", "-n", "1"}));
//
// The namespace is made with unshare -m (root), its mounts private, so they vanish with the
// program. Each target must already exist.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/require.h"

namespace nerova::tests {

/// A test folder bound over a path inside the namespace.
struct BindMount {
  std::filesystem::path source;
  std::string target;
};

/// Whether this process may make private mount namespaces (unshare -m runs).
bool MountNamespaceAvailable();

/// The command line that runs command (its first word an absolute path, or one found on PATH)
/// in a new private mount namespace with mounts bound in order, in place of the program.
std::vector<std::string> InMountNamespace(const std::vector<BindMount>& mounts, const std::vector<std::string>& command);

}  // namespace nerova::tests

/// Skips the test when no private mount namespace can be made (not root); fails it under CI.
#define NEROVA_REQUIRE_MOUNT_NAMESPACE()                                                                 \
  NEROVA_REQUIRE(::nerova::tests::MountNamespaceAvailable(), "unshare -m (a private mount namespace, as root)", \
                 "util-linux")
