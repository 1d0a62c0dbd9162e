// Tests of the typed clients of the native kinds against the test API server, in process.

#include "platform/k8s/client/clientset.h"

#include "platform/k8s/client/clientset_testing.h"

#include "platform/k8s/client/status_error.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/clusternetworkpolicy/cluster_network_policy.h"
#include "platform/k8s/core/namespace.h"
#include "platform/k8s/core/node.h"
#include "platform/k8s/core/pod.h"
#include "platform/k8s/core/service_account.h"
#include "platform/k8s/discovery/endpoint_slice.h"
#include "platform/k8s/kubevirt/kubevirt.h"
#include "platform/k8s/networking/network_policy.h"
#include "tests/support/k8s_apiserver/api_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace nerova::platform::k8s::client {
namespace {

using testing::ClientsetCalls;
using tests::k8s_apiserver::Json;

// A node written back through its kept document keeps the fields its record does not model.
// The server's build from /version, and its Go-syntax text.
TEST_F(ClientsetCalls, ServerVersion) {
  auto version = clients_.ServerVersion(ctx_);
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->gitVersion, "v1.32.0");
  EXPECT_EQ(version->major, "1");
  EXPECT_EQ(version->minor, "32");
  EXPECT_EQ(version->GoSyntax().rfind("version.Info{Major:\"1\", Minor:\"32\", GitVersion:\"v1.32.0\", ", 0), 0u)
      << version->GoSyntax();
}

// The resources of one group version: the core group's include the token subresource while the
// server offers it; a group version it does not serve is a not-found error.
TEST_F(ClientsetCalls, ServerResourcesForGroupVersion) {
  auto names = [&](std::string_view groupVersion) {
    std::vector<std::string> out;
    auto list = clients_.ServerResourcesForGroupVersion(ctx_, groupVersion);
    EXPECT_TRUE(list) << list.error();
    if (list) {
      EXPECT_EQ(list->groupVersion, groupVersion);
      for (const APIResource& r : list->resources) {
        out.push_back(r.name);
      }
    }
    return out;
  };
  auto has = [](const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  const auto core = names("v1");
  EXPECT_TRUE(has(core, "pods"));
  EXPECT_TRUE(has(core, "serviceaccounts/token"));
  EXPECT_TRUE(has(names("discovery.k8s.io/v1"), "endpointslices"));

  server_.ServeTokenApi(false);
  EXPECT_FALSE(has(names("v1"), "serviceaccounts/token"));

  auto unknown = clients_.ServerResourcesForGroupVersion(ctx_, "apps/v9");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsNotFound(unknown.error())) << unknown.error();
}

TEST_F(ClientsetCalls, NodeUpdateKeepsUnmodelledFields) {
  const tests::k8s_apiserver::ResourceId nodes{.group = "", .version = "v1", .resource = "nodes"};
  auto seeded = server_.Seed(nodes, Json::parse(R"({"metadata":{"name":"n1","annotations":{"a":"1"}},
      "spec":{"podCIDR":"10.0.0.0/24","taints":[{"key":"k","effect":"NoSchedule"}],"futureField":{"x":1}},
      "status":{"conditions":[{"type":"Ready","status":"True"}]}})"));
  ASSERT_TRUE(seeded) << seeded.error();

  auto node = clients_.Nodes().GetRaw(ctx_, "n1");
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->typed.spec.podCIDR, "10.0.0.0/24");
  auto annotations = node->typed.metadata.annotations;
  annotations["nerova.dev/IPv4Address"] = "10.0.0.1/24";
  ASSERT_TRUE(node->SetAnnotations(annotations));
  auto written = clients_.Nodes().UpdateRaw(ctx_, *node);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->typed.metadata.annotations.at("nerova.dev/IPv4Address"), "10.0.0.1/24");

  auto stored = server_.Stored(nodes, "", "n1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["spec"]["futureField"]["x"], 1);
  EXPECT_EQ((*stored)["spec"]["taints"][0]["key"], "k");
  EXPECT_EQ((*stored)["metadata"]["annotations"]["a"], "1");

  // The kept document still carries the old revision: a second write is a conflict.
  auto stale = clients_.Nodes().UpdateRaw(ctx_, *node);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsConflict(stale.error()));
}

// A pod's status is changed by a strategic-merge patch sent with its content type.
TEST_F(ClientsetCalls, PodStatusPatch) {
  const tests::k8s_apiserver::ResourceId pods{.group = "", .version = "v1", .resource = "pods"};
  ASSERT_TRUE(server_.Seed(pods, Json::parse(R"({"metadata":{"name":"web","namespace":"ns1",
      "annotations":{"keep":"1","drop":"2"}},"spec":{"nodeName":"n1"}})")));
  auto patched = clients_.PatchPodStatus(ctx_, "ns1", "web",
                                         R"({"metadata":{"annotations":{"drop":null,"nerova.dev/podIP":"10.0.0.5/32"}}})");
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(patched->metadata.annotations,
            (std::map<std::string, std::string>{{"keep", "1"}, {"nerova.dev/podIP", "10.0.0.5/32"}}));
  auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "PATCH");
  EXPECT_EQ(requests.back().path, "/api/v1/namespaces/ns1/pods/web/status");
  EXPECT_EQ(requests.back().contentType, "application/strategic-merge-patch+json");

  auto missing = clients_.PatchPodStatus(ctx_, "ns1", "nope", "{}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

}  // namespace
}  // namespace nerova::platform::k8s::client
