#pragma once
// cni-plugin/pkg/install/install.h: puts the CNI plugin onto a Windows node.
//
//   Install            the whole run: the executables into both CNI folders, the etcd TLS
//                      assets, the CNI kubeconfig (in a pod), the network configuration list,
//                      then (SLEEP) the watch that copies the TLS assets again when they change
//   Config, LoadConfig the settings from the environment (no prefix)
//   RenderCNIConfig    the network configuration list from its template
//   SupportsDSR        whether the host's Windows supports loopback direct server return
//   CopyFileAndPermissions, DestinationUptoDate   the copy that skips an identical target
//
//   if (auto done = Install(buildinfo::Version()); !done) { ... }   // returns only with SLEEP=false
//
// Every host path goes through winutils::GetHostPath, so the same code runs on the host and in
// a HostProcess container (whose volumes show the host under /host). Most failures are fatal
// log lines that end the process, so the installer is tested as a process; a failed copy or
// check of an executable ends it with exit status 1 after an error line.

#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "lib/std/secret/secret_string.h"
#include "lib/winutils/winutils.h"
#include "platform/k8s/rest/config.h"
#include "platform/os/hostname.h"

#include <string>
#include <string_view>

namespace nerova::cni_plugin::install {

/// The installer's settings.
struct Config {
  std::string cniNetDir = "/etc/cni/net.d";           // CNI_NET_DIR
  std::string cniConfName;                            // CNI_CONF_NAME (the writer reads it itself)
  std::string tlsAssetsDir = "/nerova-secrets";       // TLS_ASSETS_DIR
  std::string skipCNIBinaries;                        // SKIP_CNI_BINARIES, comma-separated
  bool updateCNIBinaries = true;                      // UPDATE_CNI_BINARIES
  std::string cniNetworkConfig;                       // CNI_NETWORK_CONFIG
  std::string cniNetworkConfigFile;                   // CNI_NETWORK_CONFIG_FILE
  bool shouldSleep = true;                            // SLEEP
  SecretString serviceAccountToken;                   // the pod's token; empty outside a pod
  std::string nerovaAPIGroup;                         // NEROVA_API_GROUP, default the CRD group version
};

/// What the installer reaches. The pointed-to objects must outlive each call.
struct InstallHost {
  /// The environment, PowerShell and the service-account folder.
  winutils::Host host{};
  const platform::os::HostNameSource* hostname = &platform::os::SystemHostName();
  /// The pauses between attempts of the DSR test.
  stdx::clock::Clock* clock = &stdx::clock::RealClock();
};

/// The settings from the environment: a variable that is set counts even when empty, one that
/// is not takes the default. A boolean that does not parse is an error naming the variable.
Result<Config> LoadConfig(const platform::os::Env& env);

/// Installs everything (see the file comment) for the build's version. Returns the failures of
/// the in-cluster set-up; with SLEEP true it never returns otherwise.
Result<void> Install(std::string_view version, const InstallHost& host = {});

/// The network configuration list: the default template, CNI_NETWORK_CONFIG or the file
/// CNI_NETWORK_CONFIG_FILE, every placeholder replaced; fatal for a template that cannot be read,
/// a host name that cannot be had, "vxlan" with another IPAM type and a result that is no JSON
/// object.
std::string RenderCNIConfig(const Config& config, const InstallHost& host = {});

/// Whether the host supports direct server return for loopback, from its Windows version, build
/// and HAL revision (up to 10 attempts, 1 s apart on host.clock); fatal when the last attempt
/// failed to run PowerShell or to convert a number.
bool SupportsDSR(const InstallHost& host = {});

/// The installer's kubeconfig: the service address from the environment, the token, and either
/// the CA data of config (base64) or, with SKIP_TLS_VERIFY exactly "true", no server check.
std::string CalculateKubeconfig(const platform::k8s::rest::RestConfig& config, std::string_view token,
                                const platform::os::Env& env);

/// Copies src to dst through "<dst>.tmp" and a rename, unless dst is already up to date.
Result<void> CopyFileAndPermissions(const std::string& src, const std::string& dst);
/// Whether dst has src's size, permission bits and bytes. A missing dst is false without error;
/// a src or dst that cannot be examined is false with the error.
Result<bool> DestinationUptoDate(const std::string& src, const std::string& dst);

}  // namespace nerova::cni_plugin::install
