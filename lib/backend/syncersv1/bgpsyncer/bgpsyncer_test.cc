// The BGP syncer over a real etcd.

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/ippool.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/etcdv3/client.h"
#include "lib/backend/syncersv1/bgpsyncer/bgpsyncer.h"
#include "tests/support/etcd_server.h"
#include "tests/support/syncers/recorder.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nerova::backend::syncersv1::bgpsyncer {
namespace {

using namespace std::chrono_literals;
namespace v3 = ::nerova::api;


// The members of a braced initialiser are evaluated in order, so the name is copied into the key
// before the object is moved into the value. Swapping the two would read a moved-from name. The
// caller must pass the kind that belongs to T, as nothing here checks it.
template <class T>
model::KVPair Resource(std::string_view kind, T object) {
  return {.key = model::ResourceKey{.name = object.metadata.name, .kind = std::string(kind)},
          .value = model::Value::Make(std::move(object))};
}

// The state is the same for each affinity, so the stored ones differ only in block and host, and
// the host alone decides which of them the tests see.
model::KVPair Affinity(std::string host, std::string_view cidr) {
  return {.key = model::BlockAffinityKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr)),
                                         .host = std::move(host),
                                         .affinityType = "host"},
          .value = model::Value::Make(model::BlockAffinity{.state = "confirmed", .deleted = false})};
}

// Each test gets its own etcd server and client, with the records stored before any syncer exists.
// They therefore belong to the first snapshot and are delivered by the time the syncer is in sync.
class BGPSyncerOverEtcd : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_ETCD();
    NEROVA_ASSERT_OK_AND_ASSIGN(server_, tests::EtcdServer::Start());
    NEROVA_ASSERT_OK_AND_ASSIGN(backend_, etcdv3::NewEtcdV3Client({.etcdEndpoints = server_->Endpoint()}));
    // The data is laid out to tell right choices from lucky ones. pool-b and pool-a share a CIDR,
    // and pool-b is stored first, so first come would pick the wrong one; natOutgoing is set only
    // on pool-a and so marks the winner. node10 begins with node1, which would let a match on the
    // bare prefix through.
    std::vector<model::KVPair> stored = {
        Resource("IPPool", v3::IPPool{.metadata = {.name = "pool-b"}, .spec = {.cidr = "10.0.0.0/16"}}),
        Resource("IPPool",
                 v3::IPPool{.metadata = {.name = "pool-a"}, .spec = {.cidr = "10.0.0.0/16", .natOutgoing = true}}),
        Resource("IPPool", v3::IPPool{.metadata = {.name = "pool-c"}, .spec = {.cidr = "fd00::/64"}}),
        Resource("BGPConfiguration", v3::BGPConfiguration{.metadata = {.name = "default"}}),
        Resource("Node", apis::internalapi::Node{.metadata = {.name = "node1"},
                                                 .spec = {.bgp = apis::internalapi::NodeBGPSpec{
                                                              .ipv4Address = "10.0.0.1/24"}}}),
        Resource("BGPPeer", peer_),
        Resource("BGPFilter", v3::BGPFilter{.metadata = {.name = "f1"}}),
        Affinity("node1", "10.0.0.0/26"),
        Affinity("node10", "10.0.0.64/26"),
        Affinity("node2", "10.0.0.128/26"),
    };
    for (model::KVPair& kv : stored) {
      ASSERT_OK(backend_->Create(ctx_, kv));
    }
  }

  // What the consumer holds at in-sync, for a syncer with this pod-CIDR setting.
  std::map<std::string, api::Update> Synced(bool usePodCIDR) {
    apiconfig::NerovaAPIConfigSpec config;
    config.kubeConfig.k8sUsePodCIDR = usePodCIDR;
    auto recorder = std::make_shared<tests::syncers::Recorder>();
    auto syncer = New(backend_, recorder, "node1", config);
    syncer->Start();
    // The map is held by value, so it can be read after the syncer has stopped.
    std::map<std::string, api::Update> held = recorder->WaitInSync();
    syncer->Stop();
    return held;
  }

  const Context ctx_ = Context::Background();
  // Kept as a member so that a test can compare the spec it receives with the one that was stored.
  const v3::BGPPeer peer_{.metadata = {.name = "peer1"}, .spec = {.node = "node1", .peerIP = "10.0.0.9"}};
  // Declared before backend_, because members are destroyed in reverse order: the test's hold on
  // the client is released while the server still exists.
  std::unique_ptr<tests::EtcdServer> server_;
  std::shared_ptr<api::Client> backend_;
};

// std::map iterates in key order, so the result is sorted and the expected lists must be sorted
// too.
std::vector<std::string> Keys(const std::map<std::string, api::Update>& held) {
  std::vector<std::string> keys;
  for (const auto& [key, update] : held) {
    keys.push_back(key);
  }
  return keys;
}

// Six types: pools once per CIDR as v1 pools, the v3 kinds as stored, and the block
// affinities of this node only (not those of a node whose name it begins).
TEST_F(BGPSyncerOverEtcd, FollowsSixTypesAndThisNodesAffinities) {
  std::map<std::string, api::Update> held = Synced(false);
  // Ten records are stored and seven arrive: one of the two pools sharing a CIDR is dropped, and
  // so are the affinities of node10 and node2.
  EXPECT_EQ(Keys(held), (std::vector<std::string>{
                            "BGPConfiguration(default)", "BGPFilter(f1)", "BGPPeer(peer1)",
                            "BlockAffinityKey(cidr=10.0.0.0/26, host=node1, affinityType=host)",
                            "IPPool(cidr=10.0.0.0/16)", "IPPool(cidr=fd00::/64)", "Node(node1)"}));
  // The pool arrives as the model's own type, with natOutgoing turned into masquerade, whereas the
  // peer and the node below keep the types they were stored with.
  const auto* pool = held["IPPool(cidr=10.0.0.0/16)"].value.Get<model::IPPool>();
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(pool->masquerade) << "the pool whose name sorts first";
  const auto* peer = held["BGPPeer(peer1)"].value.Get<v3::BGPPeer>();
  ASSERT_NE(peer, nullptr) << "v3 kinds pass through";
  EXPECT_EQ(peer->spec, peer_.spec);
  const auto* node = held["Node(node1)"].value.Get<apis::internalapi::Node>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->spec.bgp->ipv4Address, "10.0.0.1/24");
}

// With pod CIDRs the block affinities are not followed.
TEST_F(BGPSyncerOverEtcd, FollowsFiveTypesWithPodCIDRs) {
  std::map<std::string, api::Update> held = Synced(true);
  // This counts keys, not types: two pools plus one each of the configuration, node, peer and
  // filter.
  EXPECT_EQ(held.size(), 6u);
  for (const auto& [key, update] : held) {
    EXPECT_EQ(update.key.Get<model::BlockAffinityKey>(), nullptr) << key;
  }
  // The default configuration has pod CIDRs off, so the affinities make a sixth type until the
  // flag is set.
  apiconfig::NerovaAPIConfigSpec config;
  EXPECT_EQ(ResourceTypes("node1", config).size(), 6u);
  config.kubeConfig.k8sUsePodCIDR = true;
  EXPECT_EQ(ResourceTypes("node1", config).size(), 5u);
}

}  // namespace
}  // namespace nerova::backend::syncersv1::bgpsyncer
