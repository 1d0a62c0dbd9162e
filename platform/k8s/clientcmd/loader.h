#pragma once
// platform/k8s/clientcmd/loader.h: from kubeconfig files to a client configuration.
//
//   auto rules = NewDefaultClientConfigLoadingRules(os::ProcessEnv());   // KUBECONFIG or ~/.kube/config
//   ConfigOverrides overrides;
//   overrides.clusterInfo.server = masterUrl;
//   auto config = NewNonInteractiveDeferredLoadingClientConfig(rules, overrides).Resolve();
//
// Nothing here ever prompts: what the files and overrides do not say is an error.

#include "lib/std/errors/errors.h"
#include "platform/k8s/clientcmd/kubeconfig.h"
#include "platform/k8s/rest/config.h"
#include "platform/k8s/rest/in_cluster.h"
#include "platform/os/env.h"

#include <string>
#include <vector>

namespace nerova::platform::k8s::clientcmd {

/// The kubeconfig in the user's home folder, relative to the home folder.
inline constexpr char kRecommendedHomeFile[] = ".kube/config";

/// Gives the merged kubeconfig a client configuration starts from.
class ClientConfigLoader {
 public:
  virtual ~ClientConfigLoader() = default;
  virtual Result<Config> Load() const = 0;
};

/// Which kubeconfig files are read.
class ClientConfigLoadingRules final : public ClientConfigLoader {
 public:
  /// When set, this one file is read and must exist; precedence is then not looked at.
  std::string explicitPath;
  /// Otherwise these files are read and merged, the first to define a name winning; files
  /// that do not exist are skipped.
  std::vector<std::string> precedence;
  /// Log a warning when no file of precedence exists.
  bool warnIfAllMissing = false;

  // ClientConfigLoader
  Result<Config> Load() const override;
};

/// Rules whose precedence is the KUBECONFIG list (entries split at os::kPathListSeparator,
/// empty and repeated ones dropped) or, without KUBECONFIG, the file kRecommendedHomeFile
/// under the home folder (USERPROFILE, then HOME, on Windows; HOME elsewhere).
ClientConfigLoadingRules NewDefaultClientConfigLoadingRules(const os::Env& env);

/// Settings that replace those of the kubeconfig; empty ones (and a false insecure flag) replace
/// nothing.
struct ConfigOverrides {
  struct ClusterOverride {
    std::string server;                // the server URL, e.g. a --master flag
    std::string certificateAuthority;  // a CA file
    /// Skip the check of the server's certificate; a CA the kubeconfig names is then dropped
    /// unless certificateAuthority gives one.
    bool insecureSkipTLSVerify = false;
  } clusterInfo;
  struct AuthInfoOverride {
    std::string clientCertificate;  // a file
    std::string clientKey;          // a file
    SecretString token;
  } authInfo;
  std::string currentContext;

  bool Empty() const {
    return clusterInfo.server.empty() && clusterInfo.certificateAuthority.empty() &&
           !clusterInfo.insecureSkipTLSVerify && authInfo.clientCertificate.empty() && authInfo.clientKey.empty() &&
           authInfo.token.Empty() && currentContext.empty();
  }
};

/// Where the in-cluster configuration comes from when nothing else is configured.
struct InClusterFallback {
  const os::Env* env = &os::ProcessEnv();
  rest::InClusterFiles files = rest::DefaultInClusterFiles();
};

/// Loads and resolves when asked, not when built. Holds loader by reference: the loader and
/// fallback.env must outlive it.
class DeferredLoadingClientConfig {
 public:
  DeferredLoadingClientConfig(const ClientConfigLoader& loader, ConfigOverrides overrides, InClusterFallback fallback)
      : loader_(loader), overrides_(std::move(overrides)), fallback_(std::move(fallback)) {}

  /// The configuration of the current context (the overrides' or the kubeconfig's), with
  /// the overrides applied. When the kubeconfig and the overrides are both empty and the
  /// in-cluster environment is present (both service variables and the token file), the
  /// in-cluster configuration instead (rest::InClusterConfig, its errors included).
  Result<rest::RestConfig> Resolve() const;

 private:
  const ClientConfigLoader& loader_;
  ConfigOverrides overrides_;
  InClusterFallback fallback_;
};

/// A DeferredLoadingClientConfig that never prompts.
DeferredLoadingClientConfig NewNonInteractiveDeferredLoadingClientConfig(const ClientConfigLoader& loader,
                                                                         ConfigOverrides overrides,
                                                                         InClusterFallback fallback = {});

/// The error of Resolve when there is no configuration at all: "invalid configuration: no
/// configuration has been provided".
class EmptyConfigError : public stdx::errors::ErrorInfo {
 public:
  /// "invalid configuration: no configuration has been provided".
  std::string Message() const override;
};

}  // namespace nerova::platform::k8s::clientcmd
