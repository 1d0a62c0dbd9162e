#include "platform/k8s/rest/in_cluster.h"

#include "lib/std/gofmt/format.h"
#include "platform/k8s/rest/cert_pool.h"
#include "platform/os/file.h"

namespace nerova::platform::k8s::rest {

InClusterFiles DefaultInClusterFiles() {
  return {std::string(kServiceAccountDir) + "/token", std::string(kServiceAccountDir) + "/ca.crt"};
}

std::string NotInClusterError::Message() const {
  return "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
         "defined";
}

std::string CAFileError::Message() const {
  return stdx::gofmt::Sprintf("loading the cluster CA file %s: %v", path_, cause_);
}

Result<RestConfig> InClusterConfig(const os::Env& env, const InClusterFiles& files) {
  const std::string host = env.Get("KUBERNETES_SERVICE_HOST");
  const std::string port = env.Get("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return Error::Make<NotInClusterError>();
  }
  NEROVA_TRY(std::string token, os::ReadFile(files.tokenFile));
  if (auto pool = NewCertPool(files.caFile); !pool) {
    return Error::Make<CAFileError>(files.caFile, std::move(pool).error());
  }
  RestConfig config;
  config.host = HttpsServerAddress(host, port);
  config.bearerToken = SecretString(std::move(token));
  config.bearerTokenFile = files.tokenFile;
  config.tlsClientConfig.caFile = files.caFile;
  return config;
}

bool InClusterPossible(const os::Env& env, const InClusterFiles& files) {
  return !env.Get("KUBERNETES_SERVICE_HOST").empty() && !env.Get("KUBERNETES_SERVICE_PORT").empty() &&
         os::Exists(files.tokenFile);
}

}  // namespace nerova::platform::k8s::rest
