// The custom-resource clients against the test API server's HTTP face, through curl: errors and
// revisions, names, prefixes and selectors.

#include "lib/backend/k8s/resources/custom_resource_client.h"

#include "api/ippool.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "lib/backend/k8s/conversion/uid.h"
#include "lib/backend/k8s/resources/custom_resource_client_testing.h"
#include "lib/backend/k8s/resources/groups_testing.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/std/context/context.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/status_error.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace v3 = ::nerova::api;
using tests::k8s_apiserver::Json;
using namespace testing;
namespace meta = platform::k8s::meta;

// Failures through the client, each with the typed error and identifier callers rely on.
TEST_F(CustomResourceClientCalls, ErrorsAndRevisions) {
  K8sResourceClientPtr pools = NewIPPoolClient(Rest(kV1), kV1.backing);
  v3::IPPool pool = Record<v3::IPPool>("IPPool", {.name = "p"});
  pool.spec.cidr = "10.0.0.0/24";
  model::KVPair kv = Pair("IPPool", pool);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair created, pools->Create(ctx_, kv));

  // An existing name: already exists, with the request's key.
  model::KVPair again = Pair("IPPool", pool);
  auto exists = pools->Create(ctx_, again);
  ASSERT_FALSE(exists);
  const auto* already = errors::As<errors::ErrorResourceAlreadyExists>(exists.error());
  ASSERT_NE(already, nullptr) << exists.error();
  EXPECT_EQ(*already->Identifier().Get<model::Key>(), kv.key);

  // A stale update conflicts; the caller's pair holds a copy of its value carrying the revision
  // that was sent, while the value first given is unchanged.
  model::KVPair first = Pair("IPPool", *created.value.Get<v3::IPPool>(), created.revision);
  ASSERT_OK(pools->Update(ctx_, first));
  v3::IPPool stalePool = pool;
  stalePool.spec.nodeSelector = "stale";
  model::KVPair stale = Pair("IPPool", stalePool, created.revision);
  const model::Value given = stale.value;
  auto conflict = pools->Update(ctx_, stale);
  ASSERT_FALSE(conflict);
  EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(conflict.error()), nullptr) << conflict.error();
  EXPECT_EQ(stale.value.Get<v3::IPPool>()->metadata.resourceVersion, created.revision);
  EXPECT_EQ(stale.value.Get<v3::IPPool>()->spec.nodeSelector, "stale");
  EXPECT_TRUE(given.Get<v3::IPPool>()->metadata.resourceVersion.empty());

  // Get ignores the revision; Delete compares none.
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair current, pools->Get(ctx_, kv.key, created.revision));
  EXPECT_NE(current.revision, created.revision);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair deleted, pools->Delete(ctx_, kv.key, "999", std::nullopt));
  EXPECT_EQ(deleted.revision, current.revision);
  EXPECT_FALSE(server_.Stored(kCRDPools, "", "p"));

  // A stale UID: does not exist; the precondition carries the stored form of the UID.
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair old, pools->Create(ctx_, kv));
  old.uid = old.value.Get<v3::IPPool>()->metadata.uid;
  ASSERT_OK(pools->Delete(ctx_, kv.key, "", std::nullopt));
  ASSERT_OK(pools->Create(ctx_, kv));
  server_.ClearRequests();
  auto staleUID = pools->DeleteKVP(ctx_, old);
  ASSERT_FALSE(staleUID);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(staleUID.error()), nullptr) << staleUID.error();
  EXPECT_TRUE(server_.Stored(kCRDPools, "", "p"));
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string sentUID, conversion::ConvertUID(*old.uid));
  bool sawDelete = false;
  for (const RequestRecord& r : Requests()) {
    if (r.method == "DELETE") {
      sawDelete = true;
      EXPECT_EQ(Json::parse(r.body)["preconditions"]["uid"], sentUID) << r.body;
    }
  }
  EXPECT_TRUE(sawDelete);

  // Failures before a request: unmapped, nothing sent. An empty name is the REST client's
  // refusal, mapped as any other.
  server_.ClearRequests();
  model::KVPair wrongType{.key = kv.key, .value = model::Value::Make(std::string("not a pool"))};
  auto refused = pools->Create(ctx_, wrongType);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::As<errors::ErrorDatastoreError>(refused.error()), nullptr) << refused.error();
  K8sResourceClientPtr policies = NewNetworkPolicyClient(Rest(kV1), kV1.backing);
  auto unnamed = policies->Watch(ctx_, model::ResourceListOptions{.name = "x", .kind = "NetworkPolicy"}, {});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "name present, but missing namespace on watch request");
  EXPECT_TRUE(Requests().empty());
  auto empty = pools->Get(ctx_, model::ResourceKey{.kind = "IPPool"}, "");
  ASSERT_FALSE(empty);
  EXPECT_NE(errors::As<errors::ErrorDatastoreError>(empty.error()), nullptr) << empty.error();

  // A kind whose resource is not installed lists empty, with an empty revision.
  server_.UninstallResource(kCRDPools);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList none, pools->List(ctx_, model::ResourceListOptions{.kind = "IPPool"}, ""));
  EXPECT_TRUE(none.kvPairs.empty());
  EXPECT_TRUE(none.revision.empty());
}

// A name narrows a list by a field selector, a prefix by the names' start; a watch narrows to
// a name but never by labels.
TEST_F(CustomResourceClientCalls, NamesPrefixesAndSelectors) {
  K8sResourceClientPtr pools = NewIPPoolClient(Rest(kV1), kV1.backing);
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch,
                              pools->Watch(ctx_,
                                           model::ResourceListOptions{.kind = "IPPool",
                                                                      .labelSelector = meta::LabelSelector{
                                                                          .matchLabels = {{"app", "none"}}}},
                                           {}));
  for (std::string_view name : {"web-1", "web-2", "db-1", "webby"}) {
    v3::IPPool pool = Record<v3::IPPool>("IPPool", {.name = std::string(name)});
    model::KVPair kv = Pair("IPPool", pool);
    ASSERT_OK(pools->Create(ctx_, kv));
  }
  auto event = Next(*watch);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, api::kWatchAdded) << "the label selector does not narrow a watch";

  auto names = [&](model::ResourceListOptions options) {
    auto listed = pools->List(ctx_, options, "");
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> got;
    for (const auto& pair : listed ? listed->kvPairs : decltype(listed->kvPairs){}) {
      got.push_back(pair->key.Get<model::ResourceKey>()->name);
    }
    return got;
  };
  EXPECT_EQ(names({.name = "web-", .kind = "IPPool", .prefix = true}), (std::vector<std::string>{"web-1", "web-2"}));
  EXPECT_EQ(names({.name = "web", .kind = "IPPool", .prefix = true}),
            (std::vector<std::string>{"web-1", "web-2", "webby"}));
  server_.ClearRequests();
  EXPECT_EQ(names({.name = "web-1", .kind = "IPPool"}), (std::vector<std::string>{"web-1"}));
  ASSERT_FALSE(Requests().empty());
  EXPECT_EQ(Requests()[0].Query("fieldSelector"), "metadata.name=web-1");
  EXPECT_TRUE(names({.name = "web", .kind = "IPPool"}).empty());
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
