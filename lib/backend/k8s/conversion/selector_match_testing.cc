/*
 * Computes, over one set of seeded pods, which pods a Kubernetes selector picks and which pods a
 * converted selector text picks, so that tests can compare the two sets. SetUp seeds the test API
 * server, then reads the objects back to fill namespaceLabels_ and endpoints_. ServerPicks asks
 * the server through ServerList, while ConvertedPicks evaluates parsed selectors over the two
 * members and so depends on SetUp having run. Both name pods as "namespace/pod".
 */
#include "lib/backend/k8s/conversion/selector_match_testing.h"

#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/k8s/conversion/workload_endpoint.h"
#include "lib/selector/selector.h"
#include "lib/std/context/context.h"
#include "lib/std/json/json.h"
#include "platform/k8s/core/namespace.h"
#include "platform/k8s/core/pod.h"

#include <nlohmann/json.hpp>

namespace nerova::backend::k8s::conversion::testing {
namespace {

namespace core = platform::k8s::core;
namespace meta = platform::k8s::meta;
namespace client = platform::k8s::client;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::ResourceId;

const ResourceId kPods{"", "v1", "pods"};
const ResourceId kNamespaces{"", "v1", "namespaces"};

}  // namespace

void SelectorMatch::SetUp() {
  // Namespace c has no labels, which gives DoesNotExist and NotIn an object that lacks the key.
  const std::vector<std::pair<std::string, Json>> namespaces = {
      {"a", {{"env", "prod"}, {"team", "x"}}}, {"b", {{"env", "stage"}}}, {"c", Json::object()}};
  for (const auto& [name, labels] : namespaces) {
    ASSERT_TRUE(server_.Seed(kNamespaces, {{"metadata", {{"name", name}, {"labels", labels}}}}));
  }
  // The sets overlap on purpose-built keys: app=web occurs with and without a version, so a
  // selector that loses one of its requirements picks a different set of pods.
  const std::vector<Json> labelSets = {
      {{"app", "web"}, {"tier", "front"}}, {{"app", "db"}, {"tier", "back"}}, {{"app", "web"}, {"version", "2"}},
      Json::object(), {{"app", "cache"}, {"tier", "back"}, {"version", "1"}}};
  // The counter runs on across namespaces, so pod names are unique: p0 to p14. The name takes the
  // value before the increment and the address the one after, so p0 has 10.0.0.1.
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
    // The labels come from the converted endpoint, not from the pod, because converted selectors
    // are evaluated against endpoint labels.
    endpoints_.push_back({pod->metadata.namespaceName, pod->metadata.name, wep->metadata.labels});
  }
}

std::set<std::string> SelectorMatch::ServerList(std::string_view path, const LabelSelector* selector) {
  client::HttpRequest request{.method = "GET", .path = std::string(path)};
  if (selector != nullptr) {
    auto checked = selector->AsSelector();
    EXPECT_TRUE(checked);
    // An empty selector matches everything, so it is sent as no query at all, just like a null
    // one.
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
    // Namespaces are cluster-scoped and come back as a bare name such as "a", which ServerPicks
    // puts into the pod path; pods come back as "a/p0".
    names.insert(metadata.contains("namespace")
                     ? metadata["namespace"].get<std::string>() + "/" + metadata["name"].get<std::string>()
                     : metadata["name"].get<std::string>());
  }
  return names;
}

// A pod list filters by pod labels only, so the namespaces are resolved first and each is then
// listed. With env=stage and app=web that means namespace b, then b/p5 and b/p7. A null namespace
// selector means the policy's namespace, but an empty one means every namespace.
std::set<std::string> SelectorMatch::ServerPicks(const LabelSelector* pods, const LabelSelector* namespaces) {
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

std::set<std::string> SelectorMatch::ConvertedPicks(const std::string& selectorText, const std::string& namespaceText) {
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
    // SetUp recorded the labels of every seeded namespace, so the lookup finds an entry for each
    // endpoint.
    const bool nsMatches = nsSel ? nsSel->Evaluate(namespaceLabels_[endpoint.ns]) : endpoint.ns == kPolicyNamespace;
    if (nsMatches && (*podSel)->Evaluate(endpoint.labels)) {
      picked.insert(endpoint.ns + "/" + endpoint.name);
    }
  }
  return picked;
}

// Absent and empty differ: "" gives no selector, while "{}" gives one that matches everything.
std::optional<meta::LabelSelector> Selector(std::string_view json) {
  if (json.empty()) {
    return std::nullopt;
  }
  auto selector = stdx::json::Decode<meta::LabelSelector>(json);
  EXPECT_TRUE(selector) << json;
  return selector ? std::optional(*selector) : std::nullopt;
}

}  // namespace nerova::backend::k8s::conversion::testing
