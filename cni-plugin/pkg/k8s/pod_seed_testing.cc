// The objects the pod tests seed into the test API server.
#include "cni-plugin/pkg/k8s/pod_seed_testing.h"

#include <nlohmann/json.hpp>

namespace nerova::cni_plugin::k8s {
namespace {

namespace apiserver = tests::k8s_apiserver;

// Builds Kubernetes objects as JSON and stores them straight in the test API server. The three
// seeding functions share the annotation builder and the wrapper that reduces the server's answer
// to success or an error. Names and namespace are fixed except for the pod's, so the pods refer to
// the namespace and node that the other two functions create.
const apiserver::ResourceId kPods{"", "v1", "pods"};
const apiserver::ResourceId kNamespaces{"", "v1", "namespaces"};
const apiserver::ResourceId kNodes{"", "v1", "nodes"};

// Starts from an explicit object so that an empty map becomes {} in the JSON and not null.
nlohmann::ordered_json Object(const std::map<std::string, std::string>& members) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : members)
    out[k] = v;
  return out;
}

// Drops the stored object and keeps the error, since callers need to know only whether the seeding
// worked.
Result<void> Seeded(Result<apiserver::Json> stored) {
  if (!stored)
    return stored.error();
  return Ok();
}

}  // namespace

Result<void> SeedNamespace(apiserver::ApiServer& api, const std::map<std::string, std::string>& annotations) {
  return Seeded(
      api.Seed(kNamespaces,
               {{"metadata", {{"name", "ns1"}, {"labels", {{"team", "a"}}}, {"annotations", Object(annotations)}}}}));
}

Result<void> SeedPod(apiserver::ApiServer& api, const std::string& name,
                     const std::map<std::string, std::string>& annotations) {
  return Seeded(
      api.Seed(kPods, {{"metadata",
                        {{"name", name},
                         {"namespace", "ns1"},
                         {"generateName", "web-"},
                         {"labels", {{"app", "web"}}},
                         {"annotations", Object(annotations)}}},
                       {"spec",
                        {{"nodeName", "node1"},
                         {"serviceAccountName", "sa1"},
                         {"containers",
                          {{{"name", "c"},
                            {"image", "nginx"},
                            {"ports", {{{"name", "http"}, {"containerPort", 80}, {"protocol", "TCP"}}}}}}}}}}));
}

Result<void> SeedNode(apiserver::ApiServer& api, const std::vector<std::string>& podCIDRs) {
  nlohmann::ordered_json spec = {{"podCIDRs", podCIDRs}};
  // front() on an empty vector is undefined, so a node without CIDRs gets an empty podCIDRs list
  // and no podCIDR member.
  if (!podCIDRs.empty())
    spec["podCIDR"] = podCIDRs.front();
  return Seeded(api.Seed(kNodes, {{"metadata", {{"name", "node1"}}}, {"spec", spec}}));
}

}  // namespace nerova::cni_plugin::k8s
