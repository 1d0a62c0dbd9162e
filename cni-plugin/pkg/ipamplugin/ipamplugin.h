#pragma once
// cni-plugin/pkg/ipamplugin/ipamplugin.h: the IPAM plugin's entry and the executor that runs
// it inside the CNI plugin's process.
//
//   Operations     add, del and the host-local migration: the address management behind the entry
//   Main           the plugin's process: flags "v" and "upgrade", then the CNI dispatch
//   CmdAdd/CmdDel  the dispatch's handlers
//   InProcessExec  the delegation executor: "nerova-ipam(.exe)" runs in process, any other
//                  plugin as a child through the default executor
//   EnvMap         "NAME=value" entries as a map
//
//   return ipamplugin::Main(version, args);                       // the process entry
//   utils::SetDelegationExec(std::make_unique<ipamplugin::InProcessExec>());
//
// DefaultOperations() are Add and Del of ipam.h and the host-local migration of
// cni-plugin/pkg/upgrade. Tests give their own.

#include "lib/clientv3/client.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/cni/dispatch.h"
#include "platform/cni/invoke/invoke.h"
#include "platform/cni/result.h"

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::cni_plugin::ipamplugin {

/// The plugin's file names that run in process.
inline constexpr std::string_view kPluginName = "nerova-ipam";
inline constexpr std::string_view kPluginExeName = "nerova-ipam.exe";

/// What the entry calls. add answers the result already in the configuration's version.
struct Operations {
  std::function<Result<platform::cni::AnyResult>(const Context& ctx, const platform::cni::CmdArgs& args)> add;
  std::function<Result<void>(const Context& ctx, const platform::cni::CmdArgs& args)> del;
  std::function<Result<void>(const Context& ctx, clientv3::Interface& client, std::string_view nodeName)> migrate;
};

/// The operations of this build.
Operations DefaultOperations();

/// The IPAM plugin's process entry. args are the words after the program's name; returns the
/// exit status (a bad flag, -h and a fatal line end the process themselves).
int Main(std::string_view version, const std::vector<std::string>& args, const Operations& ops = DefaultOperations());

/// Logging from the configuration in args' standard input; nothing when it does not decode.
void ConfigureLogging(const platform::cni::CmdArgs& args);

/// ADD: the result printed in its own version. DEL: the release's error.
Result<void> CmdAdd(const platform::cni::CmdArgs& args, std::ostream& out, const Operations& ops);
Result<void> CmdDel(const platform::cni::CmdArgs& args, const Operations& ops);

/// Each entry split at its first "=" (none: an empty value); a later entry for a name wins.
std::map<std::string, std::string, std::less<>> EnvMap(const std::vector<std::string>& environ);

/// The executor of delegations: see the file comment.
class InProcessExec final : public platform::cni::invoke::Exec {
 public:
  explicit InProcessExec(Operations ops = DefaultOperations(),
                         std::unique_ptr<platform::cni::invoke::Exec> fallback = nullptr);

  // Exec
  Result<platform::cni::PluginInfo> Decode(std::string_view jsonBytes) override;
  /// In process for our plugin: ADD answers the result's JSON, DEL nothing, any other
  /// CNI_COMMAND "nerova-ipam does not support %s in-process".
  Result<std::string> ExecPlugin(const Context& ctx, const std::string& pluginPath, std::string_view stdinData,
                                 const std::vector<std::string>& environ) override;
  /// Our plugin's name is its own path; others are searched as the default executor does.
  Result<std::string> FindInPath(std::string_view plugin, const std::vector<std::string>& paths) override;

 private:
  Operations ops_;
  std::unique_ptr<platform::cni::invoke::Exec> fallback_;
};

}  // namespace nerova::cni_plugin::ipamplugin
