#pragma once
// lib/backend/k8s/clean_testing.h: the fixture of the Kubernetes datastore clean-up's tests,
// compiled once in clean_testing.cc: one object of every kind the clean-up removes, and what
// kubectl and the log show of what is left. Test code only.

#include "lib/backend/k8s/kube_client_testing.h"

#include "lib/backend/k8s/kube_client.h"
#include "platform/k8s/client/clientset.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s::testing {

/// A resource of the system's custom resource group.
inline tests::k8s_apiserver::ResourceId Crd(std::string resource) {
  return {"crd.nerova.dev", "v1", std::move(resource)};
}

/// One empty object of each BGP, cluster-information, node-status and agent configuration kind,
/// in that order (clean_kinds_testing.cc).
std::vector<model::KVPair> ConfigurationPairs();
/// One empty object of each policy kind (the namespaced one twice), the three protected tiers
/// and one more, and one of each network-set kind, in that order (clean_policies_testing.cc).
std::vector<model::KVPair> PolicyPairs();
/// An IP pool of 10.1.0.0/16 and one empty object of the reservation, host endpoint, controllers
/// configuration and BGP filter kinds, in that order (clean_kinds_testing.cc).
std::vector<model::KVPair> PoolAndEndpointPairs();

/// The test API server on HTTP with a clientset on it, and the clean-up's backend over both.
class KubeClean : public ::testing::Test {
 protected:
  void SetUp() override;

  std::unique_ptr<KubeClient> Backend(bool usePodCIDR = false);

  void Create(KubeClient& kube, model::KVPair kv);

  // One object of every kind the clean-up removes, the three protected tiers and one more, the
  // IPAM data, and native objects that must stay.
  void Populate(KubeClient& kube);

  // What kubectl lists of the system's custom resources, as "<resource>/<name>" lines, sorted.
  std::vector<std::string> LeftByKubectl(const std::vector<std::string>& resources);

  // Warnings "Failed to list resources" of the kind.
  static int ListFailures(const tests::LogCapture& logs, std::string_view kind);

  Context ctx_ = Context::Background();
  // Its tests write policies and sets in namespaces they never create.
  tests::k8s_apiserver::ApiServer server_{tests::k8s_apiserver::Options{.freeNamespaces = true}};
  std::string url_;
  std::shared_ptr<platform::k8s::client::Clientset> clients_;
};

}  // namespace nerova::backend::k8s::testing
