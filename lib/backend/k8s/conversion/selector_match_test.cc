// The selectors that the policy conversions produce pick exactly the pods that the Kubernetes
// selectors they come from pick on a Kubernetes API server: the test API server answers the
// Kubernetes side, lib/selector over the pods' workload-endpoint labels and their namespaces'
// labels the converted side.

#include "lib/backend/k8s/conversion/cluster_network_policy.h"
#include "lib/backend/k8s/conversion/network_policy.h"
#include "lib/backend/k8s/conversion/selector_match_testing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace nerova::backend::k8s::conversion {
namespace {

namespace meta = platform::k8s::meta;
namespace networking = platform::k8s::networking;
using testing::kPolicyNamespace;
using testing::Ptr;
using testing::SelectorMatch;
using testing::Selector;

// Pod and namespace selectors of peers, of the policy and of a cluster policy's subject.
TEST_F(SelectorMatch, ConvertedSelectorsPickWhatKubernetesPicks) {
  struct Case {
    std::string pods;        // "" for absent
    std::string namespaces;  // "" for absent
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"j({"matchLabels":{"app":"web"}})j", ""},
      {R"j({"matchLabels":{"tier":"back","app":"cache"}})j", "{}"},
      {"", R"j({"matchLabels":{"env":"stage"}})j"},
      {R"j({"matchExpressions":[{"key":"app","operator":"In","values":["web","db"]}]})j",
       R"j({"matchExpressions":[{"key":"env","operator":"Exists"}]})j"},
      {R"j({"matchExpressions":[{"key":"tier","operator":"NotIn","values":["front"]}]})j",
       R"j({"matchExpressions":[{"key":"team","operator":"DoesNotExist"}]})j"},
      {R"j({"matchExpressions":[{"key":"version","operator":"DoesNotExist"}],"matchLabels":{"app":"web"}})j", "{}"},
      {R"j({"matchExpressions":[{"key":"app","operator":"Exists"},{"key":"version","operator":"In","values":["1","2"]}]})j",
       R"j({"matchExpressions":[{"key":"env","operator":"NotIn","values":["prod"]}]})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pods + " / " + c.namespaces);
    const auto pods = Selector(c.pods);
    const auto namespaces = Selector(c.namespaces);
    const std::set<std::string> want = ServerPicks(Ptr(pods), Ptr(namespaces));

    // As the peer of a namespaced policy.
    networking::NetworkPolicyPeer peer{.podSelector = pods, .namespaceSelector = namespaces};
    auto fields = K8sPeerToNerovaFields(&peer);
    ASSERT_TRUE(fields && *fields);
    EXPECT_EQ(ConvertedPicks((*fields)->selector, (*fields)->namespaceSelector), want);

    // As the pod selector of a namespaced policy (its own namespace only).
    if (pods) {
      networking::NetworkPolicy policy;
      policy.metadata.name = "p";
      policy.metadata.namespaceName = std::string(kPolicyNamespace);
      policy.spec.podSelector = *pods;
      auto converted = K8sNetworkPolicyToNerova(policy);
      ASSERT_TRUE(converted.pair);
      const auto* value = converted.pair->value.Get<::nerova::api::NetworkPolicy>();
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(ConvertedPicks(value->spec.selector, ""), ServerPicks(Ptr(pods), nullptr));
    }

    // As the pods subject of a cluster policy.
    if (pods && namespaces) {
      platform::k8s::clusternetworkpolicy::ClusterNetworkPolicy policy;
      policy.metadata.name = "c";
      policy.spec.tier = "Admin";
      policy.spec.subject.pods = platform::k8s::clusternetworkpolicy::NamespacedPod{*namespaces, *pods};
      auto converted = K8sClusterNetworkPolicyToNerova(policy);
      ASSERT_TRUE(converted.pair);
      const auto* value = converted.pair->value.Get<::nerova::api::GlobalNetworkPolicy>();
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(ConvertedPicks(value->spec.selector, value->spec.namespaceSelector), want);
    }
  }
}

// Selectors that try to splice a wider expression are refused; the rule they were in is
// dropped (or denies all), so the policy never allows more than it did without it.
TEST_F(SelectorMatch, InjectionNeverWidensAMatch) {
  const std::vector<std::string> attempts = {
      R"j({"matchLabels":{"app":"none' || all() || 'x"}})j",
      R"j({"matchLabels":{"app == 'none' || has(app":"x"}})j",
      R"j({"matchExpressions":[{"key":"all()","operator":"Exists"}]})j",
      R"j({"matchExpressions":[{"key":"app","operator":"In","values":["none' } || all() || app in { 'x"]}]})j",
  };
  for (const std::string& attempt : attempts) {
    SCOPED_TRACE(attempt);
    const auto selector = Selector(attempt);
    ASSERT_TRUE(selector);

    networking::NetworkPolicy policy;
    policy.metadata.name = "staged";
    policy.metadata.namespaceName = std::string(kPolicyNamespace);
    policy.spec.ingress = {{.from = {{.podSelector = *selector}}},
                           {.from = {{.podSelector = Selector(R"j({"matchLabels":{"app":"db"}})j")}}}};
    auto converted = K8sNetworkPolicyToNerova(policy);
    ASSERT_TRUE(converted.pair);
    EXPECT_TRUE(converted.error);
    const auto* value = converted.pair->value.Get<::nerova::api::NetworkPolicy>();
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(value->spec.ingress);
    std::set<std::string> allowed;
    for (const auto& rule : *value->spec.ingress) {
      allowed.merge(ConvertedPicks(rule.source.selector, rule.source.namespaceSelector));
    }
    EXPECT_EQ(allowed, ConvertedPicks("app == 'db'", ""));

    platform::k8s::clusternetworkpolicy::ClusterNetworkPolicy cluster;
    cluster.metadata.name = "c";
    cluster.spec.tier = "Admin";
    cluster.spec.subject.namespaces = meta::LabelSelector{};
    cluster.spec.ingress = {{.action = "Accept", .from = std::vector<platform::k8s::clusternetworkpolicy::ClusterNetworkPolicyIngressPeer>{
                                                     {.pods = platform::k8s::clusternetworkpolicy::NamespacedPod{{}, *selector}}}}};
    auto clusterConverted = K8sClusterNetworkPolicyToNerova(cluster);
    ASSERT_TRUE(clusterConverted.pair);
    EXPECT_TRUE(clusterConverted.error);
    const auto* global = clusterConverted.pair->value.Get<::nerova::api::GlobalNetworkPolicy>();
    ASSERT_NE(global, nullptr);
    EXPECT_FALSE(global->spec.ingress);

    cluster.spec.subject.namespaces = *selector;
    clusterConverted = K8sClusterNetworkPolicyToNerova(cluster);
    ASSERT_TRUE(clusterConverted.pair);
    EXPECT_FALSE(clusterConverted.pair->value.Get<::nerova::api::GlobalNetworkPolicy>());
  }
}

}  // namespace
}  // namespace nerova::backend::k8s::conversion
