/*
 * Runs the nerova-ipam plugin in two ways: as a process of its own through Main, and inside a host
 * process through InProcessExec. Main parses the flags, then prints the version, migrates, or
 * hands CmdAdd and CmdDel to the CNI dispatch. InProcessExec rebuilds the same CmdArgs from an
 * environment list, so both ways end in the same Operations callbacks. They differ around that
 * call: CmdAdd and CmdDel set up logging first and CmdAdd prints to a stream, while ExecPlugin
 * returns the JSON as a string and leaves logging alone.
 */
#include "cni-plugin/pkg/ipamplugin/ipamplugin.h"

#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/ipamplugin/ipam.h"
#include "cni-plugin/pkg/types/types.h"
#include "cni-plugin/pkg/upgrade/upgrade.h"
#include "lib/apiconfig/load.h"
#include "lib/logrusr/formatter.h"
#include "platform/cni/flags/flags.h"
#include "platform/log/log.h"
#include "platform/os/env.h"

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <thread>
#include <utility>

namespace nerova::cni_plugin::ipamplugin {
namespace {

namespace cni = platform::cni;
namespace log = platform::log;

// Cuts after the last separator of either kind on every platform: "C:\k\nerova-ipam.exe" gives
// "nerova-ipam.exe". A path that ends in a separator gives an empty name.
std::string_view FileName(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool IsOurPlugin(std::string_view name) { return name == kPluginName || name == kPluginExeName; }

// An unset variable and one set to nothing both come back empty, so callers cannot tell them
// apart.
std::string ValueOf(const std::map<std::string, std::string, std::less<>>& env, std::string_view name) {
  const auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

[[noreturn]] void Fatal(log::Entry entry, const char* message) {
  entry.Fatal(message);
  std::_Exit(1);  // not reached: a fatal line ends the process
}

// Returns only on success: a setup failure ends the process with a fatal line, and a failed
// migration is tried again every second without limit.
int Migrate(const Operations& ops) {
  log::Info("migrating from host-local to nerova-ipam...");
  const std::string nodeName = platform::os::ProcessEnv().Get("KUBERNETES_NODE_NAME");
  if (nodeName.empty()) {
    Fatal(log::WithFields({}), "KUBERNETES_NODE_NAME not specified, refusing to migrate...");
  }
  const log::Entry logger = log::WithField("node", nodeName);
  Result<apiconfig::NerovaAPIConfig> config = apiconfig::LoadClientConfig("");
  if (!config) {
    Fatal(logger.WithError(config.error()), "failed to load api client config");
  }
  // Set after loading, so it replaces whatever datastore type the loaded configuration named.
  config->spec.datastoreType = std::string(apiconfig::kKubernetes);
  Result<clientv3::InterfacePtr> client = clientv3::New(std::move(*config));
  if (!client) {
    Fatal(logger.WithError(client.error()), "failed to initialize api client");
  }
  for (;;) {
    Result<void> migrated = ops.migrate(Context::Background(), **client, nodeName);
    if (migrated) {
      break;
    }
    logger.WithField("error", migrated.error()).Error("failed to migrate ipam, retrying...");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  logger.Info("migration from host-local to nerova-ipam complete");
  return 0;
}

}  // namespace

Operations DefaultOperations() {
  return Operations{
      .add = Add,
      .del = Del,
      .migrate = [](const Context& ctx, clientv3::Interface& client, std::string_view nodeName) {
        return upgrade::Migrate(ctx, client, nodeName);
      },
  };
}

int Main(std::string_view version, const std::vector<std::string>& args, const Operations& ops) {
  logrusr::ConfigureFormatter("ipam");
  cni::flags::FlagSet flags("nerova-ipam");
  const bool* showVersion = flags.Bool("v", false, "Display version");
  const bool* upgrade = flags.Bool("upgrade", false, "Upgrade from host-local");
  flags.ParseOrExit(args, std::cerr);
  // Checked before the upgrade flag, so "-v -upgrade" prints the version and migrates nothing.
  if (*showVersion) {
    std::cout << version << "\n" << std::flush;
    return 0;
  }
  if (*upgrade) {
    return Migrate(ops);
  }
  cni::PluginInfo info = cni::PluginSupports(utils::SupportedVersions());
  // The handlers hold ops by reference, so it must live until PluginMain returns. A defaulted ops
  // does, as the temporary lasts for the whole call to Main.
  return cni::PluginMain(
      {
          .add = [&ops](const cni::CmdArgs& a, std::ostream& out) { return CmdAdd(a, out, ops); },
          .del = [&ops](const cni::CmdArgs& a, std::ostream&) { return CmdDel(a, ops); },
      },
      info, fmt::format("Nerova CNI IPAM {}", version));
}

void ConfigureLogging(const cni::CmdArgs& args) {
  Result<types::NetConf> conf = types::ParseNetConf(args.stdinData);
  if (conf) {
    utils::ConfigureLogging(*conf);
  }
}

Result<void> CmdAdd(const cni::CmdArgs& args, std::ostream& out, const Operations& ops) {
  ConfigureLogging(args);
  NEROVA_TRY(cni::AnyResult result, ops.add(Context::Background(), args));
  // The version comes from the result, not from the configuration, so add must already have
  // converted it.
  return cni::PrintResult(result, cni::ResultVersion(result), out);
}

Result<void> CmdDel(const cni::CmdArgs& args, const Operations& ops) {
  ConfigureLogging(args);
  return ops.del(Context::Background(), args);
}

std::map<std::string, std::string, std::less<>> EnvMap(const std::vector<std::string>& environ) {
  std::map<std::string, std::string, std::less<>> env;
  for (const std::string& entry : environ) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      // Assigning through operator[] lets a later entry overwrite an earlier one; emplace would
      // keep the first.
      env[entry] = "";
    } else {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return env;
}

// A null fallback becomes the default executor, so fallback_ is never null and the methods below
// use it unchecked.
InProcessExec::InProcessExec(Operations ops, std::unique_ptr<cni::invoke::Exec> fallback)
    : ops_(std::move(ops)),
      fallback_(fallback != nullptr ? std::move(fallback) : std::make_unique<cni::invoke::DefaultExec>()) {}

Result<cni::PluginInfo> InProcessExec::Decode(std::string_view jsonBytes) { return fallback_->Decode(jsonBytes); }

Result<std::string> InProcessExec::ExecPlugin(const Context& ctx, const std::string& pluginPath,
                                              std::string_view stdinData, const std::vector<std::string>& environ) {
  if (!IsOurPlugin(FileName(pluginPath))) {
    return fallback_->ExecPlugin(ctx, pluginPath, stdinData, environ);
  }
  // Only the caller's list is read, not this process's own environment; a variable missing from it
  // becomes an empty field.
  const auto env = EnvMap(environ);
  const cni::CmdArgs args{
      .containerID = ValueOf(env, "CNI_CONTAINERID"),
      .netns = ValueOf(env, "CNI_NETNS"),
      .ifName = ValueOf(env, "CNI_IFNAME"),
      .args = ValueOf(env, "CNI_ARGS"),
      .path = ValueOf(env, "CNI_PATH"),
      .stdinData = std::string(stdinData),
  };
  const std::string command = ValueOf(env, "CNI_COMMAND");
  if (command == "ADD") {
    NEROVA_TRY(cni::AnyResult result, ops_.add(ctx, args));
    return cni::EncodeResult(result);
  }
  if (command == "DEL") {
    NEROVA_CHECK(ops_.del(ctx, args));
    return std::string();
  }
  return Error::New(fmt::format("nerova-ipam does not support {} in-process", command));
}

Result<std::string> InProcessExec::FindInPath(std::string_view plugin, const std::vector<std::string>& paths) {
  // The bare name is enough, because ExecPlugin recognises it again and starts no file. The search
  // paths are ignored here.
  if (IsOurPlugin(plugin)) {
    return std::string(plugin);
  }
  return fallback_->FindInPath(plugin, paths);
}

}  // namespace nerova::cni_plugin::ipamplugin
