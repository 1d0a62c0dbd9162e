// The Kubernetes backend's routing of each operation to the client of its kind, against the
// test API server's HTTP face.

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
using testing::KubeBackend;
using testing::Pair;
using testing::PoolPair;
using testing::BlockPair;
using testing::RefusedAs;

// Each operation reaches the client of its kind, key type or list type, or is refused with its
// own operation text.
TEST_F(KubeBackend, RoutesByKindKeyTypeAndListType) {
  // Each row's op runs on a backend built with its usePodCIDR. refusedAs is the text RefusedAs
  // must return, so an empty one means op has to succeed.
  struct Row {
    std::string name;
    bool usePodCIDR;
    std::function<Result<void>(KubeClient&, const Context&)> op;
    std::string refusedAs;  // "" for success
  };
  // Create, Get, List and Watch return results of different types. This drops the value and keeps
  // the error, so they all fit Row::op.
  auto ok = [](auto result) -> Result<void> {
    if (!result) {
      return std::move(result).error();
    }
    return Ok();
  };
  // One server stands behind all the rows, so what an earlier row stored is still there for the
  // later ones. Rows that create pools or blocks therefore use their own names and CIDRs.
  ApiServer& server = server_;
  const std::vector<Row> rows = {
      {"IPPool kind creates an ippool", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         model::KVPair kv = PoolPair("p1", "10.1.0.0/16");
         NEROVA_CHECK(ok(kube.Create(ctx, kv)));
         // Looking into the server's store proves which API resource was written. A Get alone
         // would only show that the client can read back its own write.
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
         // The lookup names ns1, so the row also fails if the namespace is lost between the key
         // and the request.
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
         // The list may also hold p1 from the first row, so the loop searches for the key of p2
         // and does not count the pairs.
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
         // This key carries no kind string, so the type of the key alone has to select the client.
         model::KVPair kv{.key = model::IPAMConfigKey{}, .value = model::Value::Make(model::IPAMConfig{})};
         NEROVA_CHECK(ok(kube.Create(ctx, kv)));
         return ok(kube.Get(ctx, model::IPAMConfigKey{}, ""));
       },
       ""},
      {"Node kind lists the Kubernetes nodes", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         // The node is put straight into the server, under the core group "". The exact count
         // below holds because no other row adds a node.
         NEROVA_CHECK(server.Seed({"", "v1", "nodes"}, Json{{"metadata", {{"name", "node-1"}}}}));
         NEROVA_TRY(model::KVPairList list, kube.List(ctx, model::ResourceListOptions{.kind = "Node"}, ""));
         return list.kvPairs.size() == 1 ? Result<void>(Ok()) : Error::New("not one node listed");
       },
       ""},
      {"KubernetesService kind reads services", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         // The kind's name differs from the API resource it reads: KubernetesService has to end at
         // services in the core group.
         NEROVA_CHECK(server.Seed({"", "v1", "services"},
                                  Json{{"metadata", {{"name", "web"}, {"namespace", "shop"}}}, {"spec", Json::object()}}));
         return ok(kube.Get(ctx, model::ResourceKey{.name = "web", .namespaceName = "shop", .kind = "KubernetesService"},
                            ""));
       },
       ""},
      {"BlockListOptions with use-pod-CIDR", true,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         // The same call succeeds in the row with IPAM on, so usePodCIDR alone makes the
         // difference here.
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
         // ResourceKey is a known key type, so what fails here is the lookup of the kind Widget.
         return ok(kube.Get(ctx, model::ResourceKey{.name = "w", .kind = "Widget"}, ""));
       },
       "Get"},
      {"unknown kind DeleteKVP", false,
       [&](KubeClient& kube, const Context& ctx) -> Result<void> {
         // The pair has no value, since the refusal depends on the key's kind alone. The error is
         // expected to say Delete although the method is DeleteKVP.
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
    // Every row gets a new backend over the shared server, because usePodCIDR is fixed when the
    // backend is built.
    std::unique_ptr<KubeClient> kube = Backend(row.usePodCIDR);
    ASSERT_NE(kube, nullptr);
    // Begun after the backend is built and renewed for each row, so that the log check below is
    // about this row's operation and not about setup or an earlier row.
    tests::LogCapture logs;
    Result<void> result = row.op(*kube, ctx_);
    if (row.refusedAs.empty()) {
      EXPECT_OK(result);
      continue;
    }
    // RefusedAs returns "" both for success and for an error of another type, so the streamed text
    // is what tells the two apart when this fails.
    EXPECT_EQ(RefusedAs(result), row.refusedAs) << (result ? "<ok>" : result.error().Message());
    // The log line and the error name a delete differently: the error says Delete, the log says
    // DeleteKVP. The other operations use one name for both.
    const std::string logName = row.refusedAs == "Delete" ? "DeleteKVP" : row.refusedAs;
    // A refused List is logged at info level, the other refusals at debug.
    const log::Level level = row.refusedAs == "List" ? log::Level::kInfo : log::Level::kDebug;
    EXPECT_TRUE(logs.Logged(level, "Attempt to '" + logName + "' using kubernetes backend is not supported."));
  }
  EXPECT_NE(Backend()->GetResourceClientFromResourceKind("Tier"), nullptr);
  // The IPAM config is reached by its key type, as in the IPAMConfigKey row, so looking it up as a
  // kind finds nothing.
  EXPECT_EQ(Backend()->GetResourceClientFromResourceKind("IPAMConfig"), nullptr);
}

// The live-migration and cluster network-policy kinds are served only when their clients are
// given.
TEST_F(KubeBackend, OptionalClientsAreRegisteredWhenGiven) {
  // Backend() passes neither optional argument to NewWithOptions, which makes this the case
  // without the two clients.
  auto bare = Backend();
  EXPECT_EQ(bare->GetResourceClientFromResourceKind("LiveMigration"), nullptr);
  EXPECT_EQ(bare->GetResourceClientFromResourceKind("KubernetesClusterNetworkPolicy"), nullptr);
  // A kind left out this way must be refused like an unknown one, with the not-supported error and
  // not some other failure.
  EXPECT_EQ(RefusedAs(bare->List(ctx_, model::ResourceListOptions{.kind = "LiveMigration"}, "")), "List");

  // The factory below captures this shared pointer by value, so the clientset lives at least as
  // long as the factory that calls it.
  std::shared_ptr<const client::Clientset> kubevirt = clients_;
  // The last two arguments are the optional ones: a ready client for the cluster policies, and a
  // factory that makes a migration client for the namespace it is given.
  auto full = NewWithOptions(clients_, clients_->RestFor("crd.nerova.dev", "v1"), BackingAPIGroup::V1(), false,
                             clients_->ClusterNetworkPolicies(),
                             [kubevirt](std::string_view ns) { return kubevirt->VirtualMachineInstanceMigrations(ns); });
  // This has to be an ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(full) << full.error();
  EXPECT_NE((*full)->GetResourceClientFromResourceKind("LiveMigration"), nullptr);
  EXPECT_NE((*full)->GetResourceClientFromResourceKind("KubernetesClusterNetworkPolicy"), nullptr);
  // Nothing of either kind was seeded, so the two lists only have to succeed; they show that the
  // registered clients can reach the server.
  EXPECT_OK((*full)->List(ctx_, model::ResourceListOptions{.kind = "LiveMigration"}, ""));
  EXPECT_OK((*full)->List(ctx_, model::ResourceListOptions{.kind = "KubernetesClusterNetworkPolicy"}, ""));
}

// The refusal names the key in the datastore's message.
TEST_F(KubeBackend, RefusalMessageNamesOperationAndKey) {
  auto kube = Backend();
  auto got = kube->Get(ctx_, model::ResourceKey{.name = "w", .kind = "Widget"}, "");
  ASSERT_FALSE(got);
  // The key's text is its kind with the name in parentheses, so kind Widget and name w give
  // Widget(w).
  EXPECT_EQ(got.error().Message(), "operation Get is not supported on Widget(w)");
}

}  // namespace
}  // namespace nerova::backend::k8s
