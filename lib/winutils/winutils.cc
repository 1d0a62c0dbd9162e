/*
 * Adapts paths, Kubernetes client configuration and firewall setup to one question: is the mount
 * point variable non-empty? The answer decides whether a path is re-rooted, whether a kubeconfig
 * is considered at all, and whether firewall rules are touched. The configuration functions end
 * either in GetInClusterConfig or in the deferred loader behind Resolve, and the firewall function
 * builds a script that it hands to Powershell. Nothing is cached here, so each call reads the
 * environment afresh through its Host.
 */
#include "lib/winutils/winutils.h"

#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"
#include "platform/os/file.h"
#include "platform/os/win_path.h"
#include "platform/windows/script.h"

#include <cerrno>

namespace nerova::winutils {

namespace {

namespace clientcmd = platform::k8s::clientcmd;
namespace log = platform::log;
namespace os = platform::os;
namespace rest = platform::k8s::rest;
namespace windows = platform::windows;
using stdx::gofmt::Sprintf;

constexpr std::string_view kMountPointVariable = "CONTAINER_SANDBOX_MOUNT_POINT";

// Removes one occurrence at most, and case counts. substr(0, n) clamps to the length of s, so an s
// shorter than the prefix compares unequal and comes back whole.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix ? s.substr(prefix.size()) : s;
}

rest::InClusterFiles ServiceAccountFiles(const Host& host, bool throughHostPath) {
  const std::string token = host.serviceAccountDir + "/token";
  const std::string ca = host.serviceAccountDir + "/ca.crt";
  if (!throughHostPath) {
    return {token, ca};
  }
  return {GetHostPath(token, host), GetHostPath(ca, host)};
}

Result<rest::RestConfig> Resolve(const clientcmd::ClientConfigLoader& loader,
                                 const clientcmd::ConfigOverrides& overrides, const Host& host) {
  // Both callers return earlier inside a HostProcess container, so this runs only outside one,
  // where GetHostPath would leave the two paths unchanged anyway.
  clientcmd::InClusterFallback fallback{host.env, ServiceAccountFiles(host, /*throughHostPath=*/false)};
  return clientcmd::NewNonInteractiveDeferredLoadingClientConfig(loader, overrides, fallback).Resolve();
}

}  // namespace

bool InHostProcessContainer(const Host& host) { return !host.env->Get(kMountPointVariable).empty(); }

std::string GetHostPath(std::string_view path, const Host& host) {
  if (!InHostProcessContainer(host)) {
    return std::string(path);
  }
  const std::string mountPoint = host.env->Get(kMountPointVariable);
  std::string_view rest = path;
  // The order matters, as each step looks only at the start of what the last one left: "c:C:\x"
  // loses both prefixes, but "C:c:\x" keeps "c:\x". Other drive letters stay in the path as a
  // folder name.
  rest = TrimPrefix(rest, "c:");
  rest = TrimPrefix(rest, "C:");
  rest = TrimPrefix(rest, "$env:CONTAINER_SANDBOX_MOUNT_POINT");
  std::string joined = os::WinPathJoin({mountPoint, rest});
  for (char& c : joined) {
    if (c == '\\') {
      c = '/';
    }
  }
  return joined;
}

Result<rest::RestConfig> GetInClusterConfig(const Host& host) {
  const rest::InClusterFiles files = ServiceAccountFiles(host, /*throughHostPath=*/true);
  auto config = rest::InClusterConfig(*host.env, files);
  if (!config) {
    // Only a CA file failure is logged here. Other errors, such as missing service variables, are
    // left to the caller to report; both kinds are returned.
    if (const auto* caError = errors::As<rest::CAFileError>(config.error())) {
      log::Errorf("Expected to load root CA config from %s, but got err: %v", caError->Path(), caError->Cause());
    }
  }
  return config;
}

Result<rest::RestConfig> BuildConfigFromFlags(std::string_view masterUrl, std::string_view kubeconfigPath,
                                              const Host& host) {
  if (InHostProcessContainer(host)) {
    // masterUrl plays no part on this branch; only a kubeconfig path gives the warning.
    if (!kubeconfigPath.empty()) {
      log::Warn("Ignoring kubeconfig path for Windows HostProcess container. Using the inClusterConfig.");
    }
    return GetInClusterConfig(host);
  }
  if (masterUrl.empty() && kubeconfigPath.empty()) {
    log::Debug("Neither --kubeconfig nor --master was specified.  Using the inClusterConfig.");
    auto inCluster = GetInClusterConfig(host);
    if (inCluster) {
      return inCluster;
    }
    // A failed in-cluster attempt is not final. Control goes on to the loader with an empty path
    // and an empty server override, and the caller gets the loader's result or error, not this
    // one.
    log::Warn("error creating inClusterConfig, falling back to default config: ", inCluster.error());
  }
  clientcmd::ClientConfigLoadingRules rules;
  rules.explicitPath = std::string(kubeconfigPath);
  clientcmd::ConfigOverrides overrides;
  overrides.clusterInfo.server = std::string(masterUrl);
  return Resolve(rules, overrides, host);
}

Result<rest::RestConfig> NewNonInteractiveDeferredLoadingClientConfig(const clientcmd::ClientConfigLoader& loader,
                                                                      const clientcmd::ConfigOverrides& overrides,
                                                                      const Host& host) {
  if (InHostProcessContainer(host)) {
    log::Warn("Ignoring kubeconfig configs for Windows HostProcess container. Using the inClusterConfig.");
    return GetInClusterConfig(host);
  }
  return Resolve(loader, overrides, host);
}

PowershellOutput Powershell(const Context& ctx, const std::vector<std::string>& args, const Host& host) {
  // The switches must come before args: powershell.exe takes the first argument that is not a
  // switch, and all that follows it, as the command to run.
  std::vector<std::string> argv = {"-NoProfile", "-NonInteractive"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = host.powershell->Run(ctx, windows::kPowershellPath, argv);
  if (!run) {
    const auto* pathError = errors::As<os::PathError>(run.error());
    // Only a missing executable gets the special message; any other failure to run is passed on as
    // it came. Neither case has output to return.
    if (pathError != nullptr && pathError->ErrnoValue() == ENOENT) {
      return {"", "", stdx::gofmt::Errorf("Cannot find powershell.exe: %w", run.error())};
    }
    return {"", "", std::move(run).error()};
  }
  PowershellOutput out{std::move(run->standardOutput), std::move(run->standardError), std::nullopt};
  // A non-zero exit still counts as a completed run, so the output stays beside the error; code 2
  // gives "exit status 2".
  if (run->exitCode != 0) {
    out.error = Error::New(Sprintf("exit status %d", run->exitCode));
  }
  return out;
}

void MaybeConfigureWindowsFirewallRules(std::string_view windowsManageFirewallRules, bool prometheusMetricsEnabled,
                                        int prometheusMetricsPort, const Host& host) {
  if (!InHostProcessContainer(host)) {
    log::Debug("Not running in a Windows hostprocess container (HPC), skipping Windows firewall rule setup");
    return;
  }
  if (windowsManageFirewallRules != "Enabled") {
    log::Debug("WindowsManageFirewallRules is not enabled, skipping Windows firewall rule setup");
    return;
  }
  std::vector<std::string> commands;
  log::Infof("Cleaning any previously existing '%s' Windows firewall rule.", kFirewallRuleDisplayName);
  // Removal comes first because Windows lets several rules share a display name, so adding alone
  // would leave one more rule after each start.
  auto remove = windows::Command("Remove-NetFirewallRule")
                    .Text("DisplayName", kFirewallRuleDisplayName)
                    .Text("erroraction", "silentlycontinue")
                    .Build();
  if (!remove) {
    log::Warnf("Error building the Windows firewall script: %v", remove.error());
    return;
  }
  commands.push_back(std::move(*remove));
  if (prometheusMetricsEnabled) {
    log::Infof("Prometheus metrics are enabled, adding '%s' Windows firewall rule.", kFirewallRuleDisplayName);
    auto add = windows::Command("New-NetFirewallRule")
                   .Text("DisplayName", kFirewallRuleDisplayName)
                   .Word("Direction", "inbound")
                   .Word("Profile", "Any")
                   .Word("Action", "Allow")
                   .Number("LocalPort", prometheusMetricsPort)
                   .Word("Protocol", "TCP")
                   .Build();
    // No command has run yet, so returning here leaves the host's existing rule in place instead
    // of removing it without a replacement.
    if (!add) {
      log::Warnf("Error building the Windows firewall script: %v", add.error());
      return;
    }
    commands.push_back(std::move(*add));
  }
  // The commands go in as one argument, so a single PowerShell process runs the removal and then
  // the addition.
  const PowershellOutput out = Powershell(Context::Background(), {windows::JoinScript(commands)}, host);
  if (out.error) {
    log::Warnf("Error interacting with powershell to configure Windows Firewall metrics ports rule\nstdout:%s\nerror: "
               "%s\nstderr: %s",
               out.standardOutput, *out.error, out.standardError);
    return;
  }
  log::Debugf("Configured '%s' Windows firewall rule.\nstdout: %s\nstderr: %s", kFirewallRuleDisplayName,
              out.standardOutput, out.standardError);
}

}  // namespace nerova::winutils
