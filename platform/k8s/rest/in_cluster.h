#pragma once
// platform/k8s/rest/in_cluster.h: the client configuration of a process that runs in a pod,
// from the service-account files Kubernetes mounts into every pod and the service address
// it puts into the environment.
//
//   auto config = InClusterConfig(os::ProcessEnv(), DefaultInClusterFiles());

#include "lib/std/errors/errors.h"
#include "platform/k8s/rest/config.h"
#include "platform/os/env.h"

#include <span>
#include <string>

namespace nerova::platform::k8s::rest {

/// The folder Kubernetes mounts with the pod's service-account token, CA and namespace.
inline constexpr char kServiceAccountDir[] = "/var/run/secrets/kubernetes.io/serviceaccount";

/// Where the token and the cluster's CA certificates are read.
struct InClusterFiles {
  std::string tokenFile;
  std::string caFile;
};

/// kServiceAccountDir's "token" and "ca.crt".
InClusterFiles DefaultInClusterFiles();

/// The error when KUBERNETES_SERVICE_HOST or KUBERNETES_SERVICE_PORT is empty: "unable to load
/// in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined".
class NotInClusterError : public stdx::errors::ErrorInfo {
 public:
  /// "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and
  /// KUBERNETES_SERVICE_PORT must be defined".
  std::string Message() const override;
};

/// The error when the CA file does not give a certificate pool; cause says why.
class CAFileError : public stdx::errors::ErrorInfo {
 public:
  CAFileError(std::string path, Error cause) : path_(std::move(path)), cause_{std::move(cause)} {}
  /// "loading the cluster CA file <path>: <cause>"
  std::string Message() const override;
  std::span<const Error> Unwrap() const override { return {&cause_, 1}; }

  const std::string& Path() const { return path_; }
  const Error& Cause() const { return cause_; }

 private:
  std::string path_;
  Error cause_;
};

/// The server "https://host:port" (an IPv6 host in brackets) from KUBERNETES_SERVICE_HOST and
/// KUBERNETES_SERVICE_PORT, the token file's content as bearer token and its path as bearer
/// token file, and the CA file as the only trusted roots. Fails with NotInClusterError, with
/// the token file's read error, and with CAFileError when the CA file is missing, empty or
/// holds no valid certificate: the token is never sent to a server checked against other roots.
Result<RestConfig> InClusterConfig(const os::Env& env, const InClusterFiles& files);

/// Whether InClusterConfig can be tried: both variables set and the token file present.
bool InClusterPossible(const os::Env& env, const InClusterFiles& files);

}  // namespace nerova::platform::k8s::rest
