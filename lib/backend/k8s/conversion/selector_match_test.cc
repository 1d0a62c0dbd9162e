// The selectors that the policy conversions produce pick exactly the pods that the Kubernetes
// selectors they come from pick on a Kubernetes API server: the test API server answers the
// Kubernetes side, lib/selector over the pods' workload-endpoint labels and their namespaces'
// labels the converted side.

#include "lib/backend/k8s/conversion/cluster_network_policy.h"
#include "lib/backend/k8s/conversion/network_policy.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/k8s/conversion/workload_endpoint.h"
#include "lib/selector/selector.h"
#include "lib/std/context/context.h"
#include "lib/std/json/json.h"
#include "platform/k8s/core/namespace.h"
#include "platform/k8s/core/pod.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace nerova::backend::k8s::conversion {
namespace {

namespace core = platform::k8s::core;
namespace meta = platform::k8s::meta;
namespace networking = platform::k8s::networking;
namespace client = platform::k8s::client;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::ResourceId;

const ResourceId kPods{"", "v1", "pods"};
const ResourceId kNamespaces{"", "v1", "namespaces"};
constexpr std::string_view kPolicyNamespace = "a";

class SelectorMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::pair<std::string, Json>> namespaces = {
        {"a", {{"env", "prod"}, {"team", "x"}}}, {"b", {{"env", "stage"}}}, {"c", Json::object()}};
    for (const auto& [name, labels] : namespaces) {
      ASSERT_TRUE(server_.Seed(kNamespaces, {{"metadata", {{"name", name}, {"labels", labels}}}}));
    }
    const std::vector<Json> labelSets = {
        {{"app", "web"}, {"tier", "front"}}, {{"app", "db"}, {"tier", "back"}}, {{"app", "web"}, {"version", "2"}},
        Json::object(), {{"app", "cache"}, {"tier", "back"}, {"version", "1"}}};
    int n = 0;
    for (const auto& [ns, nsLabels] : namespaces) {
      for (const Json& labels : labelSets) {
        const std::string name = "p" + std::to_string(n++);
        ASSERT_TRUE(server_.Seed(kPods, {{"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
                                         {"spec", {{"nodeName", "node-1"}}},
                                         {"status", {{"podIP", "10.0.0." + std::to_string(n)}}}}));
      }
    }
    for (const Json& stored : server_.StoredAll(kNamespaces)) {
      auto ns = stdx::json::Decode<core::Namespace>(stored.dump());
      ASSERT_TRUE(ns);
      namespaceLabels_[ns->metadata.name] = ns->metadata.labels;
    }
    const DefaultWorkloadEndpointConverter converter;
    for (const Json& stored : server_.StoredAll(kPods)) {
      auto pod = stdx::json::Decode<core::Pod>(stored.dump());
      ASSERT_TRUE(pod);
      auto pairs = converter.PodToWorkloadEndpoints(*pod);
      ASSERT_TRUE(pairs);
      const auto* wep = pairs->front().value.Get<apis::internalapi::WorkloadEndpoint>();
      ASSERT_NE(wep, nullptr);
      endpoints_.push_back({pod->metadata.namespaceName, pod->metadata.name, wep->metadata.labels});
    }
  }

  // The names ("ns/pod") of the objects a list with this Kubernetes selector returns.
  std::set<std::string> ServerList(std::string_view path, const meta::LabelSelector* selector) {
    client::HttpRequest request{.method = "GET", .path = std::string(path)};
    if (selector != nullptr) {
      auto checked = selector->AsSelector();
      EXPECT_TRUE(checked);
      if (checked && !checked->Empty()) {
        request.query.push_back({"labelSelector", checked->String()});
      }
    }
    auto response = server_.InProcess().RoundTrip(Context::Background(), request);
    EXPECT_TRUE(response && response->status == 200) << path << (response ? response->body : "");
    std::set<std::string> names;
    if (!response || response->status != 200) {
      return names;
    }
    const Json list = Json::parse(response->body);
    for (const auto& item : list["items"]) {
      const auto& metadata = item["metadata"];
      names.insert(metadata.contains("namespace")
                       ? metadata["namespace"].get<std::string>() + "/" + metadata["name"].get<std::string>()
                       : metadata["name"].get<std::string>());
    }
    return names;
  }

  // The pods a peer of a policy in kPolicyNamespace picks on the server: pods matching the pod
  // selector (all pods when absent) in the namespaces matching the namespace selector, or in
  // the policy's own namespace when that is absent.
  std::set<std::string> ServerPicks(const meta::LabelSelector* pods, const meta::LabelSelector* namespaces) {
    std::set<std::string> inNamespaces;
    if (namespaces == nullptr) {
      inNamespaces.insert(std::string(kPolicyNamespace));
    } else {
      inNamespaces = ServerList("/api/v1/namespaces", namespaces);
    }
    std::set<std::string> picked;
    for (const std::string& ns : inNamespaces) {
      picked.merge(ServerList("/api/v1/namespaces/" + ns + "/pods", pods));
    }
    return picked;
  }

  // The pods the converted selector texts pick: an empty namespace selector means the policy's
  // own namespace.
  std::set<std::string> ConvertedPicks(const std::string& selectorText, const std::string& namespaceText) {
    auto podSel = selector::Parse(selectorText);
    EXPECT_TRUE(podSel) << selectorText;
    selector::SelectorPtr nsSel;
    if (!namespaceText.empty()) {
      auto parsed = selector::Parse(namespaceText);
      EXPECT_TRUE(parsed) << namespaceText;
      if (parsed) {
        nsSel = *parsed;
      }
    }
    std::set<std::string> picked;
    if (!podSel) {
      return picked;
    }
    for (const Endpoint& endpoint : endpoints_) {
      const bool nsMatches = nsSel ? nsSel->Evaluate(namespaceLabels_[endpoint.ns]) : endpoint.ns == kPolicyNamespace;
      if (nsMatches && (*podSel)->Evaluate(endpoint.labels)) {
        picked.insert(endpoint.ns + "/" + endpoint.name);
      }
    }
    return picked;
  }

  struct Endpoint {
    std::string ns;
    std::string name;
    stdx::sortedmap::StringMap labels;
  };
  tests::LogCapture logs_;
  ApiServer server_;
  std::map<std::string, stdx::sortedmap::StringMap> namespaceLabels_;
  std::vector<Endpoint> endpoints_;
};

std::optional<meta::LabelSelector> Selector(std::string_view json) {
  if (json.empty()) {
    return std::nullopt;
  }
  auto selector = stdx::json::Decode<meta::LabelSelector>(json);
  EXPECT_TRUE(selector) << json;
  return selector ? std::optional(*selector) : std::nullopt;
}

const meta::LabelSelector* Ptr(const std::optional<meta::LabelSelector>& selector) {
  return selector ? &*selector : nullptr;
}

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
