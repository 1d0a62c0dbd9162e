#pragma once
// platform/cni/invoke/invoke.h: running delegated plugins (an IPAM plugin, say) the way a
// CNI plugin delegates to another.
//
//   Exec            the executor interface: Decode, ExecPlugin, FindInPath
//   DefaultExec     runs plugins as child processes
//   FindInPath      a plugin's executable in a list of folders
//   DelegateAdd / DelegateCheck / DelegateDel   one command to a plugin found on CNI_PATH
//
//   DefaultExec exec;
//   NEROVA_TRY(AnyResult result, DelegateAdd(ctx, conf.ipam.type, stdinBytes, exec));
//
// A delegated plugin gets this process's environment (or the one given) with CNI_COMMAND
// set to the command, and the network configuration bytes on its standard input. A plugin
// that fails is reported by the CNI error object it printed (a CniError in the chain).

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/cni/error.h"
#include "platform/cni/result.h"
#include "platform/cni/version.h"
#include "platform/os/process.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::cni::invoke {

/// Finds, runs and decodes the answers of delegated plugins. Implementations replace it to
/// run a plugin in process, or in tests.
class Exec {
 public:
  virtual ~Exec() = default;
  /// The version answer in jsonBytes (DecodeVersionInfo for the default executor).
  virtual Result<PluginInfo> Decode(std::string_view jsonBytes) = 0;
  /// Runs the plugin at pluginPath with stdinData on its standard input and exactly environ
  /// ("NAME=value" entries) as its environment; what it printed on standard output. A
  /// plugin that ends with a non-zero status gives an error holding a CniError: the error
  /// object it printed, or one saying it printed none. Stops the plugin when ctx ends.
  virtual Result<std::string> ExecPlugin(const Context& ctx, const std::string& pluginPath,
                                         std::string_view stdinData, const std::vector<std::string>& environ) = 0;
  /// The path of plugin in paths (the FindInPath below for the default executor).
  virtual Result<std::string> FindInPath(std::string_view plugin, const std::vector<std::string>& paths) = 0;
};
using ExecPtr = std::unique_ptr<Exec>;

/// The first executable regular file named plugin in paths. Only absolute folders are
/// searched: an empty or relative entry (the current folder) never is. Errors: "no plugin
/// name provided", "no paths provided", "invalid plugin name: %s" (a name holding "/"),
/// "failed to find plugin %q in path %s" (the folders as [a b]).
Result<std::string> FindInPath(std::string_view plugin, const std::vector<std::string>& paths);

/// A plugin's version answer. A "0.2.0" answer without supportedVersions supports "0.1.0" and
/// "0.2.0". Errors: "decoding version info: missing field cniVersion", "... missing field
/// supportedVersions", or the JSON failure after "decoding version info: ".
Result<PluginInfo> DecodeVersionInfo(std::string_view jsonBytes);

/// An error of a delegated plugin that printed no error object: a CniError with code 0
/// (as delegated plugins' errors reach the runtime) that also exposes its cause (the
/// context's end, a start failure, an output past the bound) to As and Is.
class ExecError final : public CniError {
 public:
  ExecError(std::string msg, Error cause) : CniError(kErrUnknown, std::move(msg)), cause_{std::move(cause)} {}
  std::span<const Error> Unwrap() const override { return {&cause_, 1}; }

 private:
  Error cause_;
};

/// Runs delegated plugins as child processes of this one. Safe from several threads when
/// its runner and stderr sink are.
class DefaultExec final : public Exec {
 public:
  /// Most bytes a plugin may print on standard output; past it the plugin is killed.
  static constexpr size_t kMaxOutputBytes = 1 << 20;
  /// Most bytes of a plugin's standard error kept for the message of its failure (all of it
  /// is still copied to the sink).
  static constexpr size_t kMaxErrorTextBytes = 64 * 1024;

  /// Runs plugins through a SubprocessRunner; their standard error goes to this process's.
  DefaultExec();
  /// Runs plugins through runner, which must outlive this; their standard error goes to
  /// stderrSink as it arrives.
  DefaultExec(os::ProcessRunner& runner, std::function<void(std::string_view)> stderrSink);

  // Exec
  Result<PluginInfo> Decode(std::string_view jsonBytes) override;
  Result<std::string> ExecPlugin(const Context& ctx, const std::string& pluginPath, std::string_view stdinData,
                                 const std::vector<std::string>& environ) override;
  Result<std::string> FindInPath(std::string_view plugin, const std::vector<std::string>& paths) override;

 private:
  os::ProcessRunner* runner_;
  std::function<void(std::string_view)> stderrSink_;
};

/// This process's environment as "NAME=value" entries.
std::vector<std::string> ProcessEnviron();

/// environ with CNI_COMMAND set to command (replacing the entry of that name, or added).
std::vector<std::string> DelegateEnv(std::vector<std::string> environ, std::string_view command);

/// Runs the plugin at pluginPath and decodes its result: at the result's own cniVersion, or
/// at netconf's ("0.1.0" when it names none) when the result names none. Errors: the
/// executor's; "decoding version from network config: ..."; "failed to unmarshal raw
/// result: ..."; the result decoder's.
Result<AnyResult> ExecPluginWithResult(const Context& ctx, const std::string& pluginPath, std::string_view netconf,
                                       const std::vector<std::string>& environ, Exec& exec);
/// Runs the plugin at pluginPath; its output is not read.
Result<void> ExecPluginWithoutResult(const Context& ctx, const std::string& pluginPath, std::string_view netconf,
                                     const std::vector<std::string>& environ, Exec& exec);

/// ADD to the plugin named plugin, found on environ's CNI_PATH (folders separated by ":"),
/// with netconf on its standard input and environ with CNI_COMMAND=ADD; its result.
Result<AnyResult> DelegateAdd(const Context& ctx, std::string_view plugin, std::string_view netconf, Exec& exec,
                              const std::vector<std::string>& environ);
/// DelegateAdd with this process's environment.
Result<AnyResult> DelegateAdd(const Context& ctx, std::string_view plugin, std::string_view netconf, Exec& exec);
/// CHECK, as DelegateAdd; the plugin's output is not read.
Result<void> DelegateCheck(const Context& ctx, std::string_view plugin, std::string_view netconf, Exec& exec,
                           const std::vector<std::string>& environ);
Result<void> DelegateCheck(const Context& ctx, std::string_view plugin, std::string_view netconf, Exec& exec);
/// DEL, as DelegateCheck.
Result<void> DelegateDel(const Context& ctx, std::string_view plugin, std::string_view netconf, Exec& exec,
                         const std::vector<std::string>& environ);
Result<void> DelegateDel(const Context& ctx, std::string_view plugin, std::string_view netconf, Exec& exec);

}  // namespace nerova::platform::cni::invoke
