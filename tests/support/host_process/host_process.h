#pragma once
// tests/support/host_process/host_process.h: a Windows node as a HostProcess container sees
// it, on a temporary root, and its cluster's API server over HTTPS.
//
//   NEROVA_ASSERT_OK_AND_ASSIGN(auto node, HostProcessNode::Make({}));
//   node->Env();              // CONTAINER_SANDBOX_MOUNT_POINT, KUBERNETES_SERVICE_HOST and _PORT, NEROVA_SIM_ROOT
//   node->Environment();      // the same as "NAME=value" entries, for a process
//   node->HostPath("host/etc/cni/net.d/nerova-kubeconfig");
//   node->Kubectl(kubeconfig, {"get", "--raw", "/version"});
//
// The root holds the pod's service-account mount ("token", "namespace" and "ca.crt" under
// var/run/secrets/kubernetes.io/serviceaccount), the host's CNI folders (host/opt/cni/bin,
// host/secondary-bin-dir, host/etc/cni/net.d) and the simulated host's folder (sim). The server
// serves HTTPS on 127.0.0.1 with a certificate of a test CA made by openssl (the "ca.crt" of the
// mount), requires the mount's token (or a token it issued) as bearer token, and holds the
// service account "nerova-cni-plugin" in the mount's namespace. Everything goes with the object.

#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "platform/os/env.h"
#include "platform/tls/testing.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests::host_process {

struct HostProcessOptions {
  /// The API server's clock (issued tokens expire by it); null: the real one. Must outlive the node.
  stdx::clock::Clock* clock = nullptr;
  /// The namespace file's content.
  std::string namespaceName = "kube-system";
  /// The service-account token file's content; empty: ServiceAccountToken(2 hours from now).
  std::string token{};
};

/// A token of three base64url parts whose claims are claims (an "exp" among them, or not).
std::string ServiceAccountToken(const k8s_apiserver::Json& claims);
/// The claims of a token as ServiceAccountToken makes them, expiring at exp (Unix seconds).
k8s_apiserver::Json TokenClaims(int64_t exp);

class HostProcessNode {
 public:
  static Result<std::unique_ptr<HostProcessNode>> Make(const HostProcessOptions& options);

  /// The mount point.
  const std::filesystem::path& Root() const { return dir_.Path(); }
  /// Root() / relative.
  std::filesystem::path HostPath(std::string_view relative) const { return dir_.Path() / relative; }
  k8s_apiserver::ApiServer& Server() { return *server_; }
  /// The server's "https://127.0.0.1:<port>".
  const std::string& Url() const { return url_; }
  const platform::tls::testing::TestPki& Pki() const { return pki_; }
  /// The service-account token file's content.
  const std::string& Token() const { return token_; }
  /// The container's environment, for code run in process.
  platform::os::FakeEnv& Env() { return env_; }
  /// The same variables as "NAME=value" entries, for a process.
  std::vector<std::string> Environment() const;
  /// Runs "kubectl --kubeconfig=<kubeconfig> <args>" with a home folder of its own.
  Result<ProcessResult> Kubectl(const std::filesystem::path& kubeconfig, const std::vector<std::string>& args) const;

 private:
  HostProcessNode() = default;

  TempDir dir_;
  TempDir kubectlHome_;
  TempDir pkiDir_;
  platform::tls::testing::TestPki pki_;
  std::unique_ptr<k8s_apiserver::ApiServer> server_;
  std::string url_;
  std::string token_;
  platform::os::FakeEnv env_;
  std::vector<std::string> environment_;
};

}  // namespace nerova::tests::host_process
