#pragma once
// tests/support/cni_runtime.h: a container runtime driving CNI plugins through the Go CNI
// library (tests/support/testdata/cni_runtime.go), for end-to-end tests of the plugins.
//
//   NEROVA_REQUIRE_CNI_RUNTIME();
//   NEROVA_ASSERT_OK_AND_ASSIGN(CniRuntime runtime, CniRuntime::Make(dir / "cni", NEROVA_WINDOWS_BINARY));
//   CniRuntimeArgs rt{.containerID = "c1", .args = {{"K8S_POD_NAME", "web-0"}}};
//   NEROVA_ASSERT_OK_AND_ASSIGN(auto steps, runtime.RunList(conflist, rt, {"validate", "add", "del"}));
//   EXPECT_EQ(steps[1].error, "");
//
// The plugin folder holds the given executable as "nerova" and "nerova-ipam" and a link to the
// real host-local; the library's result cache is a folder beside it. The driver runs with the
// test's environment plus the runtime's own variables (the plugins inherit both), optionally
// inside a private mount namespace.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/std/errors/errors.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/process.h"
#include "tests/support/require.h"

namespace nerova::tests {

/// Where Debian's containernetworking-plugins installs host-local.
inline constexpr std::string_view kHostLocalPlugin = "/usr/lib/cni/host-local";

/// What the runtime hands every plugin besides the configuration.
struct CniRuntimeArgs {
  std::string containerID = "c1";
  std::string netns = "/var/run/netns/c1";
  std::string ifName = "eth0";
  /// CNI_ARGS pairs, in order.
  std::vector<std::pair<std::string, std::string>> args{};
  /// The capability arguments ("dns", "portMappings", ...), passed to the plugins that declare them.
  nlohmann::json capabilityArgs = nlohmann::json::object();
};

/// What one step gave.
struct CniStep {
  std::string step;
  /// The library's error text; empty on success.
  std::string error;
  /// The CNI error code when the failure was a plugin's error object, else 0.
  unsigned code = 0;
  /// The result as the library encodes it at its own version (ADD and "cached").
  nlohmann::json result;
  /// The result converted by the library to its newest version.
  nlohmann::json current;
  std::string cniVersion;
  /// ValidateNetworkList's capabilities, sorted.
  std::vector<std::string> capabilities;

  bool Ok() const { return error.empty(); }
};

class CniRuntime {
 public:
  /// Makes dir with the plugin folder "bin" (binary as "nerova" and "nerova-ipam", host-local)
  /// and the cache folder "cache", and builds the driver (once per build folder).
  static Result<CniRuntime> Make(const std::filesystem::path& dir, const std::string& binary);

  /// Runs steps over conflist: "validate", "add", "check", "del", "cached".
  Result<std::vector<CniStep>> RunList(const nlohmann::json& conflist, const CniRuntimeArgs& rt,
                                       const std::vector<std::string>& steps) const;
  /// Runs steps over the one plugin named type with conf, as a plugin delegating to it does:
  /// "exec-add" (the result read at conf's version), "exec-del".
  Result<std::vector<CniStep>> RunPlugin(const std::string& type, const nlohmann::json& conf,
                                         const CniRuntimeArgs& rt, const std::vector<std::string>& steps) const;
  /// Starts the driver on a whole request (see the Go program) without waiting for it.
  Result<std::unique_ptr<StartedProcess>> Start(const nlohmann::json& request) const;
  /// Reads a finished driver's output into steps.
  static Result<std::vector<CniStep>> Steps(const ProcessResult& run);

  /// A request of steps over conflist (the members RunList sends).
  nlohmann::json ListRequest(const nlohmann::json& conflist, const CniRuntimeArgs& rt,
                             const std::vector<std::string>& steps) const;

  /// Variables added to the driver's environment, so to every plugin's ("NEROVA_SIM_ROOT=...").
  std::vector<std::string> env;
  /// When not empty, the driver runs in a private mount namespace with these folders bound.
  std::vector<BindMount> mounts;

  const std::filesystem::path& PluginDir() const { return pluginDir_; }
  const std::filesystem::path& CacheDir() const { return cacheDir_; }

 private:
  Result<std::vector<CniStep>> Run(const nlohmann::json& request) const;
  ProcessOptions Options(const nlohmann::json& request) const;

  std::filesystem::path driver_;
  std::filesystem::path pluginDir_;
  std::filesystem::path cacheDir_;
};

/// Whether the driver can be built and host-local run: go, the Go CNI library, host-local.
bool CniRuntimeAvailable();

}  // namespace nerova::tests

/// Skips the test when the driver cannot be built or host-local is missing; fails it under CI.
#define NEROVA_REQUIRE_CNI_RUNTIME()                                                                    \
  do {                                                                                                  \
    NEROVA_REQUIRE(::nerova::tests::CniRuntimeAvailable(),                                              \
                   "go, the Go CNI library sources and host-local",                                     \
                   "golang-go golang-github-appc-cni-dev containernetworking-plugins");                \
  } while (0)
