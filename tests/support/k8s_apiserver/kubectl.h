#pragma once
// tests/support/k8s_apiserver/kubectl.h: kubectl run against the test API server's HTTP face.
//
//   NEROVA_REQUIRE_KUBECTL();
//   NEROVA_ASSERT_OK_AND_ASSIGN(std::string url, server.StartHttp());
//   tests::k8s_apiserver::Kubectl kubectl(url);
//   NEROVA_ASSERT_OK_AND_ASSIGN(auto listed, kubectl.Run({"get", "pods", "-A", "-o", "name"}));
//   NEROVA_ASSERT_OK_AND_ASSIGN(auto made, kubectl.CreateRaw("/api/v1/namespaces", {{"metadata", {{"name", "demo"}}}}));
//
// kubectl sends JSON in "create -f", "apply -f" and "replace -f"; its generators ("create
// namespace", "create configmap", ...) send protobuf, which the test server does not read (415).
// CreateRaw and ReplaceRaw send an object as JSON to a path of the caller's choosing, as every
// kubectl does for "--raw".
//
// Each Kubectl has a kubeconfig and a cache folder of its own in a temporary folder, and runs
// kubectl with HOME there, so ~/.kube is never read or written.

#include "lib/std/errors/errors.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests::k8s_apiserver {

/// Whether kubectl can be run.
bool KubectlAvailable();

/// A kubeconfig naming one cluster at url ("http://127.0.0.1:<port>") as its current context,
/// with a user that sends no credentials.
std::string KubeconfigFor(std::string_view url);

class Kubectl {
 public:
  /// For the server at url ("http://127.0.0.1:<port>").
  explicit Kubectl(std::string_view url);

  /// Runs "kubectl <args>" with stdinText as its input; an error only when it cannot run or
  /// runs past 60 s (a kubectl failure is its exit code and standard error).
  Result<ProcessResult> Run(const std::vector<std::string>& args, std::string stdinText = "") const;

  /// "kubectl create --raw <collectionPath> -f -" with object as JSON: a POST of it.
  Result<ProcessResult> CreateRaw(std::string_view collectionPath, const Json& object) const;
  /// "kubectl replace --raw <objectPath> -f -" with object as JSON: a PUT of it.
  Result<ProcessResult> ReplaceRaw(std::string_view objectPath, const Json& object) const;

  const std::filesystem::path& Kubeconfig() const { return kubeconfig_; }

 private:
  TempDir dir_;
  std::filesystem::path kubeconfig_;
};

}  // namespace nerova::tests::k8s_apiserver

/// Skips the test without kubectl, and fails it under CI.
#define NEROVA_REQUIRE_KUBECTL() \
  NEROVA_REQUIRE(::nerova::tests::k8s_apiserver::KubectlAvailable(), "kubectl", "kubernetes-client")
