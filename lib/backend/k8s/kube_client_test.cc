// The Kubernetes backend's routing and its own operations, against the test API server's HTTP
// face.

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include "lib/backend/k8s/kube_client.h"
#include "lib/backend/k8s/kube_client_testing.h"

#include "api/ippool.h"
#include "api/network_policy.h"
#include "api/tier.h"
#include "lib/errors/errors.h"
#include "lib/net/prefix.h"
#include "platform/k8s/client/clientset.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s {
namespace {

namespace client = platform::k8s::client;
namespace log = platform::log;
namespace v3 = ::nerova::api;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using testing::Pair;
using tests::k8s_apiserver::ResourceId;

const ResourceId kCrdTiers{"crd.nerova.dev", "v1", "tiers"};

model::KVPair PoolPair(std::string_view name, std::string_view cidr) {
  model::KVPair kv = Pair<v3::IPPool>(model::kKindIPPool, name);
  v3::IPPool pool = *kv.value.Get<v3::IPPool>();
  pool.spec.cidr = std::string(cidr);
  kv.value = model::Value::Make(std::move(pool));
  return kv;
}

model::KVPair BlockPair(std::string_view cidr) {
  model::AllocationBlock block;
  block.cidr = std::string(cidr);
  block.affinity = "host:node-1";
  block.allocations = std::vector<std::optional<int64_t>>{std::nullopt, std::nullopt};
  block.unallocated = std::vector<int64_t>{0, 1};
  return {.key = model::BlockKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))},
          .value = model::Value::Make(std::move(block))};
}

template <class E, class T>
bool FailsWith(const Result<T>& r) {
  return !r && errors::As<E>(r.error()) != nullptr;
}

// The operation text of a refusal, or "" when r is no refusal.
template <class T>
std::string RefusedAs(const Result<T>& r) {
  if (r) {
    return "";
  }
  const auto* refusal = errors::As<errors::ErrorOperationNotSupported>(r.error());
  return refusal == nullptr ? "" : refusal->Operation();
}

class KubeBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = server_.StartHttp();
    ASSERT_TRUE(url) << url.error();
    platform::k8s::rest::RestConfig config;
    config.host = *url;
    auto clients = client::Clientset::New(config, {.qps = 0});
    ASSERT_TRUE(clients) << clients.error();
    clients_ = *clients;
  }

  std::unique_ptr<KubeClient> Backend(bool usePodCIDR = false, BackingAPIGroup group = BackingAPIGroup::V1()) {
    auto rest = group.IsV3() ? clients_->RestFor("nerova.dev", "v3") : clients_->RestFor("crd.nerova.dev", "v1");
    auto backend = NewWithOptions(clients_, rest, group, usePodCIDR);
    EXPECT_TRUE(backend) << backend.error();
    return backend ? std::move(backend).value() : nullptr;
  }

  Context ctx_ = Context::Background();
  ApiServer server_;
  std::shared_ptr<client::Clientset> clients_;
};

// Each operation reaches the client of its kind, key type or list type, or is refused with its
// own operation text.
TEST_F(KubeBackend, RoutesByKindKeyTypeAndListType) {
  struct Row {
    std::string name;
    bool usePodCIDR;
    std::function<Result<void>(KubeClient&, const Context&)> op;
    std::string refusedAs;  // "" for success
  };
  auto ok = [](auto result) -> Result<void> {
    if (!result) {
      return std::move(result).error();
    }
    return Ok();
  };
  ApiServer& server = server_;
  const std::vector<Row> rows = {
      {"IPPool kind creates an ippool", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         model::KVPair kv = PoolPair("p1", "10.1.0.0/16");
         NEROVA_CHECK(ok(kube.Create(ctx, kv)));
         if (!server.Stored({"crd.nerova.dev", "v1", "ippools"}, "", "p1")) {
           return Error::New("no ippool stored");
         }
         return ok(kube.Get(ctx, kv.key, ""));
       },
       ""},
      {"namespaced kind", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         model::KVPair kv = Pair<v3::StagedNetworkPolicy>(model::kKindStagedNetworkPolicy, "snp", "ns1");
         NEROVA_CHECK(ok(kube.Create(ctx, kv)));
         if (!server.Stored({"crd.nerova.dev", "v1", "stagednetworkpolicies"}, "ns1", "snp")) {
           return Error::New("no staged policy stored");
         }
         return Ok();
       },
       ""},
      {"ResourceListOptions by kind", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         model::KVPair kv = PoolPair("p2", "10.2.0.0/16");
         NEROVA_CHECK(ok(kube.Create(ctx, kv)));
         NEROVA_TRY(model::KVPairList list, kube.List(ctx, model::ResourceListOptions{.kind = "IPPool"}, ""));
         for (const auto& listed : list.kvPairs) {
           if (listed->key == kv.key) {
             return Ok();
           }
         }
         return Error::New("p2 not listed");
       },
       ""},
      {"BlockKey with IPAM on", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         model::KVPair kv = BlockPair("10.0.5.0/30");
         NEROVA_CHECK(ok(kube.Create(ctx, kv)));
         if (!server.Stored({"crd.nerova.dev", "v1", "ipamblocks"}, "", "10-0-5-0-30")) {
           return Error::New("no block stored");
         }
         return ok(kube.Get(ctx, kv.key, ""));
       },
       ""},
      {"BlockListOptions with IPAM on", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         return ok(kube.List(ctx, model::BlockListOptions{}, ""));
       },
       ""},
      {"IPAMConfigKey by key", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         model::KVPair kv{.key = model::IPAMConfigKey{}, .value = model::Value::Make(model::IPAMConfig{})};
         NEROVA_CHECK(ok(kube.Create(ctx, kv)));
         return ok(kube.Get(ctx, model::IPAMConfigKey{}, ""));
       },
       ""},
      {"Node kind lists the Kubernetes nodes", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         NEROVA_CHECK(server.Seed({"", "v1", "nodes"}, Json{{"metadata", {{"name", "node-1"}}}}));
         NEROVA_TRY(model::KVPairList list, kube.List(ctx, model::ResourceListOptions{.kind = "Node"}, ""));
         return list.kvPairs.size() == 1 ? Result<void>(Ok()) : Error::New("not one node listed");
       },
       ""},
      {"KubernetesService kind reads services", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         NEROVA_CHECK(server.Seed({"", "v1", "services"},
                                  Json{{"metadata", {{"name", "web"}, {"namespace", "shop"}}}, {"spec", Json::object()}}));
         return ok(kube.Get(ctx, model::ResourceKey{.name = "web", .namespaceName = "shop", .kind = "KubernetesService"},
                            ""));
       },
       ""},
      {"BlockListOptions with use-pod-CIDR", true,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         return ok(kube.List(ctx, model::BlockListOptions{}, ""));
       },
       "List"},
      {"BlockKey with use-pod-CIDR", true,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         model::KVPair kv = BlockPair("10.0.6.0/30");
         return ok(kube.Create(ctx, kv));
       },
       "Create"},
      {"IPAMConfigKey with use-pod-CIDR", true,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         return ok(kube.Get(ctx, model::IPAMConfigKey{}, ""));
       },
       "Get"},
      {"unknown kind Get", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         return ok(kube.Get(ctx, model::ResourceKey{.name = "w", .kind = "Widget"}, ""));
       },
       "Get"},
      {"unknown kind DeleteKVP", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         model::KVPair kv{.key = model::ResourceKey{.name = "w", .kind = "Widget"}};
         return ok(kube.DeleteKVP(ctx, kv));
       },
       "Delete"},
      {"unknown kind Watch", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         return ok(kube.Watch(ctx, model::ResourceListOptions{.kind = "Widget"}, {}));
       },
       "Watch"},
      {"unknown kind UpdateStatus", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         model::KVPair kv{.key = model::ResourceKey{.name = "w", .kind = "Widget"}};
         return ok(kube.UpdateStatus(ctx, kv));
       },
       "UpdateStatus"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<KubeClient> kube = Backend(row.usePodCIDR);
    ASSERT_NE(kube, nullptr);
    tests::LogCapture logs;
    Result<void> result = row.op(*kube, ctx_);
    if (row.refusedAs.empty()) {
      EXPECT_OK(result);
      continue;
    }
    EXPECT_EQ(RefusedAs(result), row.refusedAs) << (result ? "<ok>" : result.error().Message());
    const std::string logName = row.refusedAs == "Delete" ? "DeleteKVP" : row.refusedAs;
    const log::Level level = row.refusedAs == "List" ? log::Level::kInfo : log::Level::kDebug;
    EXPECT_TRUE(logs.Logged(level, "Attempt to '" + logName + "' using kubernetes backend is not supported."));
  }
  EXPECT_NE(Backend()->GetResourceClientFromResourceKind("Tier"), nullptr);
  EXPECT_EQ(Backend()->GetResourceClientFromResourceKind("IPAMConfig"), nullptr);
}

// The live-migration and cluster network-policy kinds are served only when their clients are
// given.
TEST_F(KubeBackend, OptionalClientsAreRegisteredWhenGiven) {
  auto bare = Backend();
  EXPECT_EQ(bare->GetResourceClientFromResourceKind("LiveMigration"), nullptr);
  EXPECT_EQ(bare->GetResourceClientFromResourceKind("KubernetesClusterNetworkPolicy"), nullptr);
  EXPECT_EQ(RefusedAs(bare->List(ctx_, model::ResourceListOptions{.kind = "LiveMigration"}, "")), "List");

  std::shared_ptr<const client::Clientset> kubevirt = clients_;
  auto full = NewWithOptions(clients_, clients_->RestFor("crd.nerova.dev", "v1"), BackingAPIGroup::V1(), false,
                             clients_->ClusterNetworkPolicies(),
                             [kubevirt](std::string_view ns) { return kubevirt->VirtualMachineInstanceMigrations(ns); });
  ASSERT_TRUE(full) << full.error();
  EXPECT_NE((*full)->GetResourceClientFromResourceKind("LiveMigration"), nullptr);
  EXPECT_NE((*full)->GetResourceClientFromResourceKind("KubernetesClusterNetworkPolicy"), nullptr);
  EXPECT_OK((*full)->List(ctx_, model::ResourceListOptions{.kind = "LiveMigration"}, ""));
  EXPECT_OK((*full)->List(ctx_, model::ResourceListOptions{.kind = "KubernetesClusterNetworkPolicy"}, ""));
}

// The refusal names the key in the datastore's message.
TEST_F(KubeBackend, RefusalMessageNamesOperationAndKey) {
  auto kube = Backend();
  auto got = kube->Get(ctx_, model::ResourceKey{.name = "w", .kind = "Widget"}, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "operation Get is not supported on Widget(w)");
}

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
