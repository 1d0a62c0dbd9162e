// The IPAM plugin tests' process helpers: the executable under the plugin's name, file modes
// and KubeVirt owner references.

#include "cni-plugin/pkg/ipamplugin/ipam_testing.h"

#include "cni-plugin/internal/pkg/utils/plugin_run_testing.h"

#include <string>

namespace nerova::cni_plugin::ipamplugin::testing {

// Runs the plugin as a separate process and builds values for the tests. RunIpam starts the
// symlink that IpamBinary makes under the fixture's directory on the first call and reuses
// afterwards.
std::string IpamOps::IpamBinary() {
  const fs::path link = dir_ / "bin" / "nerova-ipam";
  if (!fs::exists(link)) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(NEROVA_WINDOWS_BINARY, link);
  }
  return link.string();
}

tests::ProcessResult IpamOps::RunIpam(const std::string& command, const std::string& container,
                                      const std::string& cniArgs, const std::string& conf) {
  return utils::RunPlugin({IpamBinary()},
                          utils::CniEnv(command, {"CNI_CONTAINERID=" + container, "CNI_ARGS=" + cniArgs}), conf);
}

// Follows symlinks, so a link answers with its target's mode; the mask keeps the permission bits
// plus setuid, setgid and sticky.
fs::perms Mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

Json Owner(const std::string& kind, const std::string& name, const std::string& uid,
           std::optional<bool> controller, const std::string& apiVersion) {
  Json ref = {{"apiVersion", apiVersion}, {"kind", kind}, {"name", name}, {"uid", uid}};
  // With nullopt the key is left out altogether, a different case from an explicit false.
  if (controller) ref["controller"] = *controller;
  return ref;
}

}  // namespace nerova::cni_plugin::ipamplugin::testing
