#pragma once
// lib/winutils/winutils.h: what every component needs to run on a Windows host, directly or
// inside a Windows HostProcess container.
//
//   std::string dir = GetHostPath("c:\\etc\\cni\\net.d");       // re-rooted inside a container
//   auto config = BuildConfigFromFlags(masterUrl, kubeconfig);  // rest::RestConfig or an error
//   auto ps = Powershell(ctx, {"Get-NetAdapter"});              // output kept on failure too
//   MaybeConfigureWindowsFirewallRules("Enabled", true, 9091);  // the metrics port rule
//
// A HostProcess container sees the host's file system under the folder named by
// CONTAINER_SANDBOX_MOUNT_POINT and has no kubeconfig of its own, so inside one the host
// paths are re-rooted and the Kubernetes client always uses the in-cluster configuration.
//
// Each function takes a Host, whose defaults are the process's own environment and
// PowerShell; tests pass their own.

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/clientcmd/loader.h"
#include "platform/k8s/rest/config.h"
#include "platform/k8s/rest/in_cluster.h"
#include "platform/os/env.h"
#include "platform/os/process.h"
#include "platform/windows/powershell.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::winutils {

/// What the helpers reach on the host. The pointed-to objects must outlive each call.
struct Host {
  platform::os::Env* env = &platform::os::ProcessEnv();
  /// Starts powershell.exe (platform::windows::kPowershellPath).
  platform::os::ProcessRunner* powershell = &platform::windows::DefaultPowershellRunner();
  /// The service-account folder as Kubernetes names it (before GetHostPath).
  std::string serviceAccountDir = platform::k8s::rest::kServiceAccountDir;
};

/// The display name of the firewall rule that opens the metrics port.
inline constexpr char kFirewallRuleDisplayName[] = "Nerova Prometheus Ports (nerova-managed rule)";

/// True when CONTAINER_SANDBOX_MOUNT_POINT is set to a non-empty value.
bool InHostProcessContainer(const Host& host = {});

/// Outside a HostProcess container, path unchanged. Inside one, path without a leading "c:",
/// then "C:", then "$env:CONTAINER_SANDBOX_MOUNT_POINT" (each only when present), joined
/// under the mount point as a Windows path (cleaned), with every "\" turned into "/":
/// with the mount point C:\C\abc, "c:\etc\cni" gives "C:/C/abc/etc/cni". A path with ".."
/// may climb out of the mount point; the container sees the whole host anyway.
std::string GetHostPath(std::string_view path, const Host& host = {});

/// The in-cluster configuration (platform::k8s::rest::InClusterConfig) from the
/// service-account folder's "token" and "ca.crt", each through GetHostPath. A CA file that
/// gives no certificate is logged ("Expected to load root CA config from %s, but got err:
/// %v", error level) and fails the call: the token is never sent to a server that is not
/// checked against the cluster's CA.
Result<platform::k8s::rest::RestConfig> GetInClusterConfig(const Host& host = {});

/// Inside a HostProcess container, GetInClusterConfig (a kubeconfig path is logged as
/// ignored). Otherwise, with both arguments empty, GetInClusterConfig when it succeeds;
/// then the kubeconfig at kubeconfigPath with masterUrl as the server override, resolved
/// with the in-cluster fallback of the kubeconfig loader.
Result<platform::k8s::rest::RestConfig> BuildConfigFromFlags(std::string_view masterUrl,
                                                             std::string_view kubeconfigPath, const Host& host = {});

/// Inside a HostProcess container, GetInClusterConfig (logged at warning level). Otherwise
/// the configuration loader and overrides resolve to, never prompting. loader must outlive
/// the call.
Result<platform::k8s::rest::RestConfig> NewNonInteractiveDeferredLoadingClientConfig(
    const platform::k8s::clientcmd::ClientConfigLoader& loader,
    const platform::k8s::clientcmd::ConfigOverrides& overrides, const Host& host = {});

/// What a PowerShell run printed, and why it failed when it did.
struct PowershellOutput {
  std::string standardOutput;
  std::string standardError;
  std::optional<Error> error;  // start failure ("Cannot find powershell.exe: ..." when it is missing),
                               // "exit status N", or the context's error
};

/// Runs powershell.exe from its absolute system path (PATH and the current folder decide
/// nothing) with "-NoProfile", "-NonInteractive" and then args. The output is returned
/// with the error too, so callers can show what the script printed. Build scripts with
/// platform::windows::Command: outside text only ever as quoted literals.
PowershellOutput Powershell(const Context& ctx, const std::vector<std::string>& args, const Host& host = {});

/// Inside a HostProcess container and with windowsManageFirewallRules exactly "Enabled",
/// removes every firewall rule named kFirewallRuleDisplayName (silently when there is none)
/// and, when metrics are served, adds it again, inbound TCP to prometheusMetricsPort, in one
/// PowerShell script. So after any number of starts there is one rule with the current port,
/// or none when metrics are off. Every outcome is logged; nothing is returned.
void MaybeConfigureWindowsFirewallRules(std::string_view windowsManageFirewallRules, bool prometheusMetricsEnabled,
                                        int prometheusMetricsPort, const Host& host = {});

}  // namespace nerova::winutils
