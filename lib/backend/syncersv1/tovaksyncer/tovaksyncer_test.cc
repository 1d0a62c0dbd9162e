// The agent's syncer: its resource list for each shape, and the own-variant list over a real
// etcd into a de-duplicating buffer.

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"

#include "api/bgp_configuration.h"
#include "api/cluster_information.h"
#include "api/ippool.h"
#include "api/network_policy.h"
#include "api/tier.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/etcdv3/client.h"
#include "lib/backend/syncersv1/dedupebuffer/dedupebuffer.h"
#include "lib/backend/syncersv1/tovaksyncer/tovaksyncer.h"
#include "tests/support/etcd_server.h"
#include "tests/support/results.h"
#include "tests/support/syncers/recorder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nerova::backend::syncersv1::tovaksyncer {
namespace {

namespace v3 = ::nerova::api;

// Each entry's kind, or "blocks" for the IPAM blocks.
std::vector<std::string> Kinds(const std::vector<watchersyncer::ResourceType>& types) {
  // Besides naming the entries, this checks on each that the two fields ResourceTypes leaves alone
  // keep their defaults, so every caller of the helper gets those checks too.
  std::vector<std::string> kinds;
  for (const watchersyncer::ResourceType& type : types) {
    // Get gives null when the options are of another type, so the branches try one type after the
    // other. The "?" keeps an unexpected type visible as a mismatch instead of shortening the
    // list.
    if (const auto* resource = type.listInterface.Get<model::ResourceListOptions>()) {
      kinds.push_back(resource->kind);
    } else if (const auto* blocks = type.listInterface.Get<model::BlockListOptions>()) {
      kinds.push_back(blocks->ipVersion == 0 ? "blocks" : "blocks of one version");
    } else {
      kinds.push_back("?");
    }
    // Each branch above has pushed exactly one name, so back() is valid and names the entry at
    // fault.
    EXPECT_FALSE(type.sendDeletesOnConnFail) << kinds.back();
    EXPECT_EQ(type.clientID, "") << kinds.back();
  }
  return kinds;
}

TEST(ResourceTypes, ListForEachShape) {
  // The order counts as well as the content, because the lists are compared as vectors. These 18
  // kinds open every own-variant list.
  const std::vector<std::string> own = {
      "ClusterInformation", "TovakConfiguration", "GlobalNetworkPolicy", "StagedGlobalNetworkPolicy",
      "GlobalNetworkSet",   "IPPool",             "Node",                "Profile",
      "WorkloadEndpoint",   "NetworkPolicy",      "StagedNetworkPolicy", "StagedKubernetesNetworkPolicy",
      "NetworkSet",         "Tier",               "HostEndpoint",        "BGPConfiguration",
      "BGPPeer",            "LiveMigration"};
  const std::vector<std::string> kubernetes = {"KubernetesNetworkPolicy", "KubernetesClusterNetworkPolicy",
                                               "KubernetesEndpointSlice", "KubernetesService"};
  // Takes its first list by value, so own and kubernetes stay unchanged and can be reused from
  // case to case.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    bool ownVariant;
    std::string datastoreType;
    bool usePodCIDR;
    std::vector<std::string> want;
  };
  // The first case pairs another variant with settings that would add the Kubernetes kinds and the
  // blocks to an own-variant list, showing that the variant is decided first. The last case is the
  // longest list, 18 + 4 + 1 = 23 entries, and the row numbers further down refer to it.
  const std::vector<Case> cases = {
      {"another variant", false, "kubernetes", false, {"ClusterInformation", "TovakConfiguration"}},
      {"etcd, no pod CIDRs", true, "etcdv3", false, join(own, {"blocks"})},
      {"etcd, pod CIDRs", true, "etcdv3", true, own},
      {"kubernetes, pod CIDRs", true, "kubernetes", true, join(own, kubernetes)},
      {"kubernetes, no pod CIDRs", true, "kubernetes", false, join(join(own, kubernetes), {"blocks"})},
  };
  for (const Case& c : cases) {
    apiconfig::NerovaAPIConfigSpec config;
    config.datastoreType = c.datastoreType;
    config.kubeConfig.k8sUsePodCIDR = c.usePodCIDR;
    std::vector<watchersyncer::ResourceType> types = ResourceTypes(config, c.ownVariant);
    EXPECT_EQ(Kinds(types), c.want) << c.name;
    // Rows 16 to 18 and 21 to 23 pass their pairs through; every other row converts.
    for (const watchersyncer::ResourceType& type : types) {
      const auto* resource = type.listInterface.Get<model::ResourceListOptions>();
      // Only the blocks lack resource options in these lists, so a null pointer stands for them.
      const std::string kind = resource == nullptr ? "blocks" : resource->kind;
      const bool passThrough = kind == "BGPConfiguration" || kind == "BGPPeer" || kind == "LiveMigration" ||
                               kind == "KubernetesEndpointSlice" || kind == "KubernetesService" || kind == "blocks";
      // Comparing the two booleans catches both mistakes: a converting kind that lost its
      // processor and a pass-through kind that gained one.
      EXPECT_EQ(type.updateProcessor == nullptr, passThrough) << c.name << ": " << kind;
    }
  }
}

template <class T>
model::KVPair Resource(std::string_view kind, T object) {
  // Braced initialisers are evaluated from left to right, so the name is copied into the key
  // before the object is moved into the value. Swapping that order would read a moved-from name.
  // Only the name and kind are set in the key.
  return {.key = model::ResourceKey{.name = object.metadata.name, .kind = std::string(kind)},
          .value = model::Value::Make(std::move(object))};
}

// The own-variant syncer over etcd delivers the agent's kinds, converted into the v1 key space,
// through the buffer.
TEST(TovakSyncerOverEtcd, DeliversTheAgentsKindsThroughTheBuffer) {
  NEROVA_REQUIRE_ETCD();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto server, tests::EtcdServer::Start());
  NEROVA_ASSERT_OK_AND_ASSIGN(std::shared_ptr<api::Client> backend,
                              etcdv3::NewEtcdV3Client({.etcdEndpoints = server->Endpoint()}));
  const Context ctx = Context::Background();
  std::vector<model::KVPair> stored = {
      Resource("ClusterInformation",
               v3::ClusterInformation{.metadata = {.name = "default"},
                                      .spec = {.clusterGUID = "abc", .datastoreReady = true}}),
      Resource("TovakConfiguration",
               v3::TovakConfiguration{.metadata = {.name = "default"}, .spec = {.logSeverityScreen = "Debug"}}),
      Resource("Tier", v3::Tier{.metadata = {.name = "default"}}),
      Resource("GlobalNetworkPolicy",
               v3::GlobalNetworkPolicy{.metadata = {.name = "default.allow"}, .spec = {.tier = "default"}}),
      Resource("IPPool", v3::IPPool{.metadata = {.name = "pool"}, .spec = {.cidr = "10.0.0.0/16"}}),
      Resource("Node", apis::internalapi::Node{.metadata = {.name = "node1"}}),
      Resource("BGPConfiguration", v3::BGPConfiguration{.metadata = {.name = "default"}}),
  };
  // Everything is stored before the syncer starts, so it belongs to the first snapshot and must
  // have arrived by the time in-sync does.
  for (model::KVPair& kv : stored) {
    ASSERT_OK(backend->Create(ctx, kv));
  }
  auto buffer = std::make_shared<dedupebuffer::DedupeBuffer>();
  auto recorder = std::make_shared<tests::syncers::Recorder>();
  std::unique_ptr<api::Syncer> syncer = New(backend, {.datastoreType = "etcdv3"}, buffer, true);
  // Declared after the buffer and the recorder, so at the end of the test the thread is joined
  // before either can be destroyed.
  std::jthread consumer([&] { buffer->SendToSinkForever(*recorder); });
  syncer->Start();
  std::map<std::string, api::Update> held = recorder->WaitInSync();
  syncer->Stop();
  // Needed for the test to end: the jthread's destructor joins, and its stop request does not
  // reach SendToSinkForever, which only the buffer's own Stop ends.
  buffer->Stop();

  // The map iterates in text order, so the expected list is sorted and does not depend on arrival
  // order. The seven stored records give ten keys: the cluster information splits into the GUID
  // setting and the ready flag, the other six give one each, and the built-in profile adds two
  // that nobody stored.
  std::vector<std::string> keys;
  for (const auto& [key, update] : held) {
    keys.push_back(key);
  }
  // The configuration as v1 settings, the policy and tier in their v1 keys, one v1 pool, the
  // built-in default-allow profile as its two v1 halves, the BGP configuration as stored.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "BGPConfiguration(default)", "GlobalTovakConfig(name=ClusterGUID)",
                      "GlobalTovakConfig(name=LogSeverityScreen)", "IPPool(cidr=10.0.0.0/16)", "Node(node1)",
                      "Policy(Name=default.allow, Namespace=, Kind=GlobalNetworkPolicy)",
                      "Profile(projectnerova-default-allow)", "ProfileRules(name=projectnerova-default-allow)",
                      "ReadyFlagKey()", "Tier(name=default)"}));
}

}  // namespace
}  // namespace nerova::backend::syncersv1::tovaksyncer
