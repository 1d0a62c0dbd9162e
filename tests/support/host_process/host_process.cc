/*
 * Builds a simulated node in temporary folders together with an HTTPS API server that accepts the
 * node's token. Make works in order of dependence: certificates and token first, then the mounted
 * files, then the server, and last the environment, which needs the server's port. The same
 * variables are kept twice, as a list for child processes and in a fake environment for code in
 * this process.
 */
#include "tests/support/host_process/host_process.h"

#include "lib/std/hash/encoding.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace nerova::tests::host_process {

using k8s_apiserver::Json;

// Has the header.claims.signature shape of a JWT, but the third part is just the encoded word
// "signature", not computed from the other two.
std::string ServiceAccountToken(const Json& claims) {
  return stdx::hash::Base64RawUrlEncode(R"({"alg":"RS256","kid":"file"})") + "." +
         stdx::hash::Base64RawUrlEncode(claims.dump()) + "." + stdx::hash::Base64RawUrlEncode("signature");
}

Json TokenClaims(int64_t exp) {
  return {{"aud", {"https://kubernetes.default.svc"}},
          {"exp", exp},
          {"iss", "https://kubernetes.default.svc"},
          {"sub", "system:serviceaccount:kube-system:nerova-node"}};
}

Result<std::unique_ptr<HostProcessNode>> HostProcessNode::Make(const HostProcessOptions& options) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<HostProcessNode> node(new HostProcessNode());
  NEROVA_TRY(node->pki_, platform::tls::testing::MakeTestPki(node->pkiDir_.Path()));
  node->token_ = options.token;
  if (node->token_.empty()) {
    // The expiry is reckoned on the clock that the server is given too, so a test that sets its
    // own clock gets a token matching that time. With now at 1000, exp is 8200.
    const stdx::clock::Clock& clock = options.clock != nullptr ? *options.clock : stdx::clock::RealClock();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
    node->token_ = ServiceAccountToken(TokenClaims(now + 7200));
  }
  const std::string sa = "var/run/secrets/kubernetes.io/serviceaccount/";
  node->dir_.Write(sa + "token", node->token_);
  node->dir_.Write(sa + "namespace", options.namespaceName);
  std::error_code ec;
  std::filesystem::copy_file(node->pki_.ca.cert, node->dir_ / (sa + "ca.crt"), ec);
  for (const char* folder : {"host/opt/cni/bin", "host/secondary-bin-dir", "host/etc/cni/net.d", "sim"}) {
    std::filesystem::create_directories(node->dir_ / folder, ec);
    if (ec) {
      return Error::New(fmt::format("creating {}: {}", folder, ec.message()));
    }
  }

  // Takes the token written to the mount, so a client that reads the file presents what the server
  // expects.
  node->server_ = std::make_unique<k8s_apiserver::ApiServer>(
      k8s_apiserver::Options{.clock = options.clock, .bearerToken = node->token_});
  // Seeded before the server starts listening, so the first request already finds the account.
  NEROVA_TRY(const Json seeded,
             node->server_->Seed({"", "v1", "serviceaccounts"},
                                 {{"metadata", {{"name", "nerova-cni-plugin"}, {"namespace", options.namespaceName}}}}));
  NEROVA_TRY(node->url_, node->server_->StartHttp(k8s_apiserver::TlsFiles{.certFile = node->pki_.server.cert.string(),
                                                                           .keyFile = node->pki_.server.key.string()}));
  // Built only after StartHttp, since Port() has to name the port being served.
  node->environment_ = {"CONTAINER_SANDBOX_MOUNT_POINT=" + node->dir_.Path().string(),
                        "KUBERNETES_SERVICE_HOST=127.0.0.1",
                        "KUBERNETES_SERVICE_PORT=" + std::to_string(node->server_->Port()),
                        "NEROVA_SIM_ROOT=" + (node->dir_ / "sim").string()};
  for (const std::string& entry : node->environment_) {
    // Splits at the first "=", so a value may itself contain one: "A=b=c" sets A to "b=c".
    const size_t eq = entry.find('=');
    NEROVA_CHECK(node->env_.Set(entry.substr(0, eq), entry.substr(eq + 1)));
  }
  return node;
}

std::vector<std::string> HostProcessNode::Environment() const { return environment_; }

Result<ProcessResult> HostProcessNode::Kubectl(const std::filesystem::path& kubeconfig,
                                               const std::vector<std::string>& args) const {
  // kubectl caches what it discovers by server address, and a port can be used again by a later
  // node; a cache folder for each node keeps their answers apart.
  std::vector<std::string> argv = {"kubectl", "--kubeconfig=" + kubeconfig.string(),
                                   "--cache-dir=" + (kubectlHome_ / "cache").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The temporary HOME and the empty KUBECONFIG keep the developer's own kubectl settings out of
  // the test.
  return RunProcess(argv, {.env = {"HOME=" + kubectlHome_.Path().string(), "KUBECONFIG="},
                           .timeout = std::chrono::seconds(60)});
}

}  // namespace nerova::tests::host_process
