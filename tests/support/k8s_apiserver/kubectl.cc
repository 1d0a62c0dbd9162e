/*
 * Runs the kubectl program against a server given by its URL. The constructor writes a kubeconfig
 * into the object's temporary folder, and Run names that file and a cache folder beside it ahead
 * of the caller's arguments. CreateRaw and ReplaceRaw both go through Run and hand over the
 * object's JSON on standard input, which "-f -" makes kubectl read.
 */
#include "tests/support/k8s_apiserver/kubectl.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace nerova::tests::k8s_apiserver {

bool KubectlAvailable() {
  // With --client kubectl reports its own version and contacts no server. A failed start and a
  // non-zero exit both count as unavailable.
  auto result = RunProcess({"kubectl", "version", "--client"}, {.timeout = std::chrono::seconds(60)});
  return result && result->exitCode == 0;
}

std::string KubeconfigFor(std::string_view url) {
  // fmt turns the doubled braces after "user:" into a plain {}, so url fills only the server
  // field.
  return fmt::format(R"(apiVersion: v1
kind: Config
clusters:
- name: test
  cluster:
    server: {}
contexts:
- name: test
  context:
    cluster: test
    user: test
current-context: test
users:
- name: test
  user: {{}}
)",
                     url);
}

Kubectl::Kubectl(std::string_view url) { kubeconfig_ = dir_.Write("kubeconfig", KubeconfigFor(url)); }

Result<ProcessResult> Kubectl::Run(const std::vector<std::string>& args, std::string stdinText) const {
  std::vector<std::string> argv = {"kubectl", "--kubeconfig=" + kubeconfig_.string(),
                                   "--cache-dir=" + (dir_ / "cache").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, {.stdinText = std::move(stdinText),
                           .env = {"HOME=" + dir_.Path().string(), "KUBECONFIG="},
                           .timeout = std::chrono::seconds(60)});
}

Result<ProcessResult> Kubectl::CreateRaw(std::string_view collectionPath, const Json& object) const {
  return Run({"create", "--raw", std::string(collectionPath), "-f", "-"}, object.dump());
}

Result<ProcessResult> Kubectl::ReplaceRaw(std::string_view objectPath, const Json& object) const {
  return Run({"replace", "--raw", std::string(objectPath), "-f", "-"}, object.dump());
}

}  // namespace nerova::tests::k8s_apiserver
