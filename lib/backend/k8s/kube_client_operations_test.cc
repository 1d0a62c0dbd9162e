// The Kubernetes backend's own operations (apply, status writes, tier defaults, its options),
// against the test API server's HTTP face.

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include "lib/backend/k8s/kube_client.h"
#include "lib/backend/k8s/kube_client_testing.h"

#include "api/ippool.h"
#include "api/tier.h"
#include "lib/errors/errors.h"
#include "lib/net/prefix.h"
#include "platform/k8s/client/clientset.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s {
namespace {

namespace v3 = ::nerova::api;
using tests::k8s_apiserver::Json;
using testing::KubeBackend;
using testing::Pair;
using testing::PoolPair;
using testing::BlockPair;
using testing::FailsWith;
using tests::k8s_apiserver::ResourceId;

// Apply creates with the key and value alone, updates with the caller's revision, and gives the
// update's conflict for a stale one. A closed client keeps working.
TEST_F(KubeBackend, ApplyCreatesThenUpdatesWithTheCallersRevision) {
  auto kube = Backend();
  model::KVPair kv = PoolPair("p1", "10.1.0.0/16");
  kv.revision = "12345";  // would fail a create that sent it
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair created, kube->Apply(ctx_, kv));
  EXPECT_FALSE(created.revision.empty());

  model::KVPair update = PoolPair("p1", "10.9.0.0/16");
  update.revision = created.revision;
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair updated, kube->Apply(ctx_, update));
  EXPECT_NE(updated.revision, created.revision);
  EXPECT_EQ(updated.value.Get<v3::IPPool>()->spec.cidr, "10.9.0.0/16");

  model::KVPair stale = PoolPair("p1", "10.8.0.0/16");
  stale.revision = created.revision;
  EXPECT_TRUE(FailsWith<errors::ErrorResourceUpdateConflict>(kube->Apply(ctx_, stale)));

  ASSERT_OK(kube->Close());
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair read, kube->Get(ctx_, kv.key, ""));
  EXPECT_EQ(read.value.Get<v3::IPPool>()->spec.cidr, "10.9.0.0/16");
}

// UpdateStatus writes the status subresource of a custom resource, and is an Update for a kind
// whose client has no status write.
TEST_F(KubeBackend, UpdateStatusUsesTheStatusWriteOrFallsBackToUpdate) {
  auto kube = Backend();
  model::KVPair tier = Pair<v3::Tier>(model::kKindTier, "t1");
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair stored, kube->Create(ctx_, tier));
  server_.ClearRequests();
  ASSERT_OK(kube->UpdateStatus(ctx_, stored));
  EXPECT_EQ(server_.RequestCount("/apis/crd.nerova.dev/v1/tiers/t1/status"), 1);

  model::KVPair block = BlockPair("10.0.5.0/30");
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair storedBlock, kube->Create(ctx_, block));
  model::AllocationBlock changed = *storedBlock.value.Get<model::AllocationBlock>();
  changed.sequenceNumber = 7;
  storedBlock.value = model::Value::Make(changed);
  server_.ClearRequests();
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair updated, kube->UpdateStatus(ctx_, storedBlock));
  EXPECT_EQ(updated.value.Get<model::AllocationBlock>()->sequenceNumber, 7u);
  EXPECT_EQ(server_.RequestCount("/apis/crd.nerova.dev/v1/ipamblocks/10-0-5-0-30"), 1);
  EXPECT_EQ(server_.RequestCount("/apis/crd.nerova.dev/v1/ipamblocks/10-0-5-0-30/status"), 0);
}

// A tier read without order or default action has the defaults; one with an order keeps it.
TEST_F(KubeBackend, TiersReadWithTheirDefaults) {
  for (BackingAPIGroup group : {BackingAPIGroup::V1(), BackingAPIGroup::V3()}) {
    SCOPED_TRACE(group.String());
    const ResourceId tiers{group.IsV3() ? "nerova.dev" : "crd.nerova.dev", group.IsV3() ? "v3" : "v1", "tiers"};
    ASSERT_OK(server_.Seed(tiers, Json{{"metadata", {{"name", "bare"}}}, {"spec", Json::object()}}));
    ASSERT_OK(server_.Seed(tiers, Json{{"metadata", {{"name", "five"}}}, {"spec", {{"order", 5}}}}));
    auto kube = Backend(false, group);
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair bare,
                                kube->Get(ctx_, model::ResourceKey{.name = "bare", .kind = "Tier"}, ""));
    const auto* tier = bare.value.Get<v3::Tier>();
    ASSERT_NE(tier, nullptr);
    EXPECT_EQ(tier->spec.order, 1000000.0);
    EXPECT_EQ(tier->spec.defaultAction, "Deny");
    NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair five,
                                kube->Get(ctx_, model::ResourceKey{.name = "five", .kind = "Tier"}, ""));
    EXPECT_EQ(five.value.Get<v3::Tier>()->spec.order, 5.0);
    EXPECT_EQ(five.value.Get<v3::Tier>()->spec.defaultAction, "Deny");
  }
  resources::TierDefaulter defaulter;
  auto notATier = resources::ResourceTypeOf<v3::IPPool, v3::IPPoolList>().FromValue(
      model::Value::Make(v3::IPPool{}));
  ASSERT_TRUE(notATier) << notATier.error();
  auto refused = defaulter.ConvertFromK8s(std::move(notATier).value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid type conversion");
}

// The building checks: both clients required, the group exactly one of the two.
TEST_F(KubeBackend, NewWithOptionsChecksItsArguments) {
  auto rest = clients_->RestFor("crd.nerova.dev", "v1");
  auto noClients = NewWithOptions(nullptr, rest, BackingAPIGroup::V1(), false);
  ASSERT_FALSE(noClients);
  EXPECT_EQ(noClients.error().Message(), "a ClientSet is required");
  auto noRest = NewWithOptions(clients_, nullptr, BackingAPIGroup::V1(), false);
  ASSERT_FALSE(noRest);
  EXPECT_EQ(noRest.error().Message(), "a RESTClient is required");
  for (std::string group : {"Crd.Nerova.dev/v1", "NEROVA.DEV/V3", "v3", ""}) {
    auto refused = NewWithOptions(clients_, rest, BackingAPIGroup(group), false);
    ASSERT_FALSE(refused) << group;
    EXPECT_EQ(refused.error().Message(),
              "group must be crd.nerova.dev/v1 or nerova.dev/v3, got \"" + group + "\"");
  }
}

}  // namespace
}  // namespace nerova::backend::k8s
