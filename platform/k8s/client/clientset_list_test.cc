// Lists of the typed clients of the native kinds against the test API server, in process: per
// namespace, cluster-wide, and in each group.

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

namespace nerova::platform::k8s::client {
namespace {

using testing::ClientsetCalls;
using tests::k8s_apiserver::Json;

// Namespaced kinds list one namespace or all of them; each kind reaches its own group.
TEST_F(ClientsetCalls, ListsPerNamespaceAndGroup) {
  const tests::k8s_apiserver::ResourceId accounts{.group = "", .version = "v1", .resource = "serviceaccounts"};
  // Both accounts are named "default", so just the namespace tells them apart: the list over ""
  // must hold 2 items and the list of "b" 1.
  for (const char* ns : {"a", "b"}) {
    Json account = {{"metadata", {{"name", "default"}, {"namespace", ns}}}};
    ASSERT_TRUE(server_.Seed(accounts, account));
  }
  auto all = clients_.ServiceAccounts("").List(ctx_);
  ASSERT_TRUE(all) << all.error();
  // A list's items are optional, so their presence is asserted before they are dereferenced; a
  // missing list ends the test here.
  ASSERT_TRUE(all->items.has_value());
  EXPECT_EQ(all->items->size(), 2u);
  auto one = clients_.ServiceAccounts("b").List(ctx_);
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(one->items.has_value());
  // Fatal on a wrong size, since the next line indexes item 0.
  ASSERT_EQ(one->items->size(), 1u);
  EXPECT_EQ((*one->items)[0].metadata.namespaceName, "b");

  // Drops the requests recorded so far, the two service account lists among them, so that the
  // comparison below sees just the five lists that follow.
  server_.ClearRequests();
  EXPECT_TRUE(clients_.NetworkPolicies("a").List(ctx_));
  EXPECT_TRUE(clients_.EndpointSlices("").List(ctx_));
  EXPECT_TRUE(clients_.ClusterNetworkPolicies().List(ctx_));
  EXPECT_TRUE(clients_.VirtualMachineInstanceMigrations("a").List(ctx_));
  EXPECT_TRUE(clients_.Namespaces().List(ctx_));
  std::vector<std::string> paths;
  for (const auto& request : server_.Requests()) {
    paths.push_back(request.path);
  }
  // Compared whole and in call order. A named namespace adds "/namespaces/a" before the resource,
  // while "" and the cluster-scoped kinds go without it; the core group sits under /api/v1, the
  // others under /apis/{group}/{version}.
  EXPECT_EQ(paths, (std::vector<std::string>{"/apis/networking.k8s.io/v1/namespaces/a/networkpolicies",
                                             "/apis/discovery.k8s.io/v1/endpointslices",
                                             "/apis/policy.networking.k8s.io/v1alpha2/clusternetworkpolicies",
                                             "/apis/kubevirt.io/v1/namespaces/a/virtualmachineinstancemigrations",
                                             "/api/v1/namespaces"}));
}

}  // namespace
}  // namespace nerova::platform::k8s::client
