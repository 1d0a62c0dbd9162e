/*
 * Feeds datastore updates to the route resolver and compares the route messages that come out with
 * expected text. Helper functions turn CIDRs, node names and addresses into updates; a Routes
 * fixture sends them through a dispatcher to the resolver, whose output waits in an event
 * sequencer until a flush. A batch therefore shows the net result of the updates sent since the
 * previous flush, and several tests flush once just to clear the setup messages. The expected
 * lists are in text order, with RouteRemove before RouteUpdate.
 */
#include "tovak/calc/l3_route_resolver.h"

#include "api/ipam.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/calc/graph.h"
#include "tovak/calc/event_sequencer.h"
#include "tovak/calc/event_testing.h"
#include "tovak/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace internalapi = apis::internalapi;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using tests::calc::Deletion;
using tests::calc::Put;

// Built from the same text as the pool's own CIDR, so a Deletion with this key names the pool that
// PoolPut stored.
model::IPPoolKey PoolKey(std::string_view cidr) {
  return model::IPPoolKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))};
}

// The nat flag becomes masquerade on the pool and shows up as nat_outgoing in the expected routes.
// Leaving allowedUses out keeps the field unset, which is not the same as passing an empty list.
backend::api::Update PoolPut(std::string_view cidr, std::string vxlanMode, bool nat = false,
                             std::optional<std::vector<std::string>> allowedUses = std::nullopt) {
  model::IPPool pool;
  pool.cidr = net::MustParseCIDR(cidr);
  pool.vxlanMode = std::move(vxlanMode);
  pool.masquerade = nat;
  pool.allowedUses = std::move(allowedUses);
  return Put(PoolKey(cidr), pool);
}

// Shared by BlockPut and the deletions, so both reach the same block when given the same CIDR
// text.
model::BlockKey BlockKeyOf(std::string_view cidr) {
  return model::BlockKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))};
}

// A block of host holding the given allocations (ordinal, owning node).
backend::api::Update BlockPut(std::string_view cidr, std::string host,
                              std::vector<std::pair<int, std::string>> allocations = {}) {
  api::IPAMBlockSpec spec;
  spec.cidr = std::string(cidr);
  if (!host.empty()) {
    spec.affinity = "host:" + host;
  }
  // One slot for each address, counted for IPv4 only: a /26 gives 1 << (32 - 26) = 64 slots. The
  // CIDR passed in has to be IPv4.
  int size = 1 << (32 - net::MustParseCIDR(cidr).mask.PrefixSize().first);
  // The slots start out as nullopt, meaning no allocation at that ordinal.
  spec.allocations = std::vector<std::optional<int64_t>>(size);
  spec.attributes = std::vector<api::AllocationAttribute>{};
  // A slot holds the index of its attribute entry, so the index is read from the current size
  // before the entry is pushed. For {{5, "node3"}}, slot 5 gets 0 and attributes[0] names node3.
  // The ordinal is not range checked and must be below the slot count.
  for (const auto& [ordinal, node] : allocations) {
    (*spec.allocations)[ordinal] = static_cast<int64_t>(spec.attributes->size());
    api::AllocationAttribute attr;
    attr.activeOwnerAttrs = stdx::sortedmap::StringMap{};
    // An empty node name still allocates the address, but its owner attributes then have no "node"
    // entry.
    if (!node.empty()) {
      (*attr.activeOwnerAttrs)["node"] = node;
    }
    spec.attributes->push_back(std::move(attr));
  }
  return Put(BlockKeyOf(cidr), model::AllocationBlock(std::move(spec)));
}

// Resources of several kinds share this key type, so the kind has to be set for the key to mean a
// node.
model::ResourceKey NodeKey(std::string name) {
  return model::ResourceKey{.name = std::move(name), .kind = std::string(internalapi::kKindNode)};
}

// An empty bgpV4 leaves the whole BGP spec out and an empty list leaves the node's address list
// unset, whereas vxlanV4 is copied as it is.
struct NodeAddrs {
  std::string bgpV4;
  std::string vxlanV4;
  std::vector<std::pair<std::string, std::string>> listed;  // address, type
};

backend::api::Update NodePut(std::string name, NodeAddrs a) {
  internalapi::Node node;
  node.typeMeta.kind = std::string(internalapi::kKindNode);
  // Copied here, because the name is moved into the key on the last line.
  node.metadata.name = name;
  if (!a.bgpV4.empty()) {
    node.spec.bgp = internalapi::NodeBGPSpec{.ipv4Address = a.bgpV4};
  }
  node.spec.ipv4VXLANTunnelAddr = a.vxlanV4;
  if (!a.listed.empty()) {
    node.spec.addresses = std::vector<internalapi::NodeAddress>{};
    for (const auto& [addr, type] : a.listed) {
      node.spec.addresses->push_back(internalapi::NodeAddress{.address = addr, .type = type});
    }
  }
  return Put(NodeKey(std::move(name)), node);
}

// The orchestrator, namespace and endpoint parts are fixed, so host and id alone tell two
// endpoints apart. Using the same pair again addresses the same endpoint.
model::WorkloadEndpointKey WepKey(std::string host, std::string id) {
  return model::WorkloadEndpointKey{.hostname = std::move(host), .orchestratorID = "k8s", .workloadID = "ns/" + id,
                                    .endpointID = "eth0"};
}

// The networks go into the IPv4 list whatever their text says, so pass IPv4 CIDRs only.
backend::api::Update WepPut(std::string host, std::string id, std::vector<std::string> nets) {
  model::WorkloadEndpoint wep;
  wep.ipv4Nets = std::vector<net::IPNet>{};
  for (const std::string& n : nets) {
    wep.ipv4Nets->push_back(net::MustParseCIDR(n));
  }
  return Put(WepKey(std::move(host), std::move(id)), wep);
}

// Runs one resolver as host node1. Send goes straight through the dispatcher, and the resulting
// messages can be read only after Flush.
class Routes {
 public:
  explicit Routes(std::string source = "NerovaIPAM")
      : config_(config::New()), seq_(&config_), resolver_(host_, seq_, std::move(source), clock_) {
    // Send feeds allUpdates_ only, so what localEndpoints_ delivers to the resolver depends on
    // this wiring.
    tests::calc::WireLocalEndpoints(allUpdates_, localEndpoints_, host_);
    resolver_.OnAlive = [this] { ++aliveCalls; };
    resolver_.RegisterWith(allUpdates_, localEndpoints_);
    seq_.SetCallback(recorder_.Handler());
  }

  void Send(const backend::api::Update& u) { allUpdates_.OnUpdate(u); }
  std::vector<std::string> Flush() {
    // The resolver reports to the sequencer, and the recorder sees nothing until this flush.
    // Taking the messages also empties the recorder, so the next call starts afresh.
    seq_.Flush();
    return eventtesting::Canonical(recorder_.Take());
  }

  int aliveCalls = 0;
  // Time stands still until a test advances it. The resolver is built with this clock, so the
  // clock has to be declared ahead of it.
  stdx::clock::FakeClock clock_;
  L3RouteResolver& resolver() { return resolver_; }

 private:
  // Members are constructed in declaration order: the host name and config come first because the
  // sequencer takes the config's address, and the resolver comes last because it needs the host
  // name, sequencer and clock.
  const std::string host_ = "node1";
  config::Config config_;
  EventSequencer seq_;
  eventtesting::Recorder recorder_;
  tovak::dispatcher::Dispatcher allUpdates_;
  tovak::dispatcher::Dispatcher localEndpoints_;
  L3RouteResolver resolver_;
};

TEST(L3RouteResolver, UsualRoutesFromBlocks) {
  Routes r;
  r.Send(PoolPut("10.0.0.0/16", "cross-subnet", true));
  r.Send(NodePut("node1", {.bgpV4 = "192.168.1.1/24", .vxlanV4 = "10.0.0.1", .listed = {}}));
  r.Send(NodePut("node2", {.bgpV4 = "192.168.1.2/24", .vxlanV4 = "", .listed = {}}));
  r.Send(NodePut("node3", {.bgpV4 = "192.168.2.3/24", .vxlanV4 = "", .listed = {}}));
  r.Send(BlockPut("10.0.0.0/26", "node1"));
  r.Send(BlockPut("10.0.1.0/26", "node2", {{5, "node3"}}));
  r.Send(WepPut("node1", "a", {"10.0.0.5/32"}));
  EXPECT_THAT(
      r.Flush(),
      ElementsAre(
          // Node addresses.
          "RouteUpdate dst: \"192.168.1.1/32\" dst_node_name: \"node1\" dst_node_ip: \"192.168.1.1\" types: LOCAL_HOST",
          "RouteUpdate dst: \"192.168.1.2/32\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.2\" types: REMOTE_HOST",
          "RouteUpdate dst: \"192.168.2.3/32\" dst_node_name: \"node3\" dst_node_ip: \"192.168.2.3\" types: REMOTE_HOST",
          // The pool alone.
          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.0.0/16\" nat_outgoing: true",
          // This host's block, its tunnel address and a workload in it.
          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.0.0/26\" dst_node_name: \"node1\" dst_node_ip: \"192.168.1.1\" "
          "same_subnet: true nat_outgoing: true types: LOCAL_WORKLOAD",
          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.0.1/32\" dst_node_name: \"node1\" dst_node_ip: \"192.168.1.1\" "
          "same_subnet: true nat_outgoing: true tunnel_type { vxlan: true } types: LOCAL_TUNNEL",
          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.0.5/32\" dst_node_name: \"node1\" dst_node_ip: \"192.168.1.1\" "
          "same_subnet: true nat_outgoing: true local_workload: true types: LOCAL_WORKLOAD",
          // Another node's block, in this host's subnet, and an address of it borrowed by a
          // third node outside the subnet.
          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.1.0/26\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.2\" "
          "same_subnet: true nat_outgoing: true types: REMOTE_WORKLOAD",
          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.1.5/32\" dst_node_name: \"node3\" dst_node_ip: \"192.168.2.3\" "
          "nat_outgoing: true borrowed: true types: REMOTE_WORKLOAD"));
}

TEST(L3RouteResolver, DeletedBlockWithdrawsItsRoutesAndKeepsThoseOthersHold) {
  Routes r;
  r.Send(NodePut("node1", {.bgpV4 = "192.168.1.1/24", .vxlanV4 = "", .listed = {}}));
  r.Send(BlockPut("10.0.0.0/26", "node1"));
  r.Send(BlockPut("10.0.2.0/26", "node2"));
  r.Send(WepPut("node1", "a", {"10.0.0.0/26"}));
  r.Flush();
  r.Send(Deletion(BlockKeyOf("10.0.0.0/26")));
  r.Send(Deletion(BlockKeyOf("10.0.2.0/26")));
  EXPECT_THAT(r.Flush(),
              ElementsAre("RouteRemove dst: \"10.0.2.0/26\"",
                          "RouteUpdate dst: \"10.0.0.0/26\" dst_node_name: \"node1\" dst_node_ip: \"192.168.1.1\" "
                          "local_workload: true types: LOCAL_WORKLOAD"));
  // The workload was the last holder of this destination, so the route goes now.
  r.Send(Deletion(WepKey("node1", "a")));
  EXPECT_THAT(r.Flush(), ElementsAre("RouteRemove dst: \"10.0.0.0/26\""));
  // Empty although node1 itself was not deleted: a node's own address does not count as an entry
  // here.
  EXPECT_TRUE(r.resolver().NodeRoutes().Empty());
}

// The block is not sent again after the pool goes. The resolver has to find the routes inside the
// removed CIDR by itself and resend them without the pool's type and NAT flag.
TEST(L3RouteResolver, PoolRemovalResendsTheRoutesInsideIt) {
  Routes r;
  r.Send(PoolPut("10.0.0.0/16", "always", true));
  r.Send(BlockPut("10.0.1.0/26", "node2"));
  r.Flush();
  r.Send(Deletion(PoolKey("10.0.0.0/16")));
  EXPECT_THAT(r.Flush(), ElementsAre("RouteRemove dst: \"10.0.0.0/16\"",
                                     "RouteUpdate dst: \"10.0.1.0/26\" dst_node_name: \"node2\" types: REMOTE_WORKLOAD"));
}

TEST(L3RouteResolver, LoadBalancerOnlyPoolLeavesTheEnclosingPoolsType) {
  Routes r;
  r.Send(PoolPut("10.0.0.0/16", "always"));
  r.Send(PoolPut("10.0.5.0/24", "always", false, std::vector<std::string>{"LoadBalancer"}));
  r.Send(BlockPut("10.0.5.0/26", "node2"));
  EXPECT_THAT(r.Flush(),
              ElementsAre("RouteUpdate ip_pool_type: VXLAN dst: \"10.0.0.0/16\"",
                          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.5.0/24\"",
                          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.5.0/26\" dst_node_name: \"node2\" "
                          "types: REMOTE_WORKLOAD"));
}

// A tunnel address alone is not enough for a route. The same address text is tried as a Hostname,
// which gives nothing, and then as an InternalIP, which serves as the primary address and brings
// out both the host and the tunnel route.
TEST(L3RouteResolver, NodeWithoutAPrimaryAddressGivesNoRoutes) {
  Routes r;
  r.Send(NodePut("node2", {.bgpV4 = "", .vxlanV4 = "10.0.1.1", .listed = {{"192.168.1.9", "Hostname"}}}));
  EXPECT_THAT(r.Flush(), IsEmpty());
  r.Send(NodePut("node2", {.bgpV4 = "", .vxlanV4 = "10.0.1.1", .listed = {{"192.168.1.9", "InternalIP"}}}));
  EXPECT_THAT(r.Flush(),
              ElementsAre("RouteUpdate dst: \"10.0.1.1/32\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.9\" "
                          "tunnel_type { vxlan: true } types: REMOTE_TUNNEL",
                          "RouteUpdate dst: \"192.168.1.9/32\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.9\" "
                          "types: REMOTE_HOST"));
  // The tunnel address is still set, yet losing the primary address withdraws its route too.
  r.Send(NodePut("node2", {.bgpV4 = "", .vxlanV4 = "10.0.1.1", .listed = {}}));
  EXPECT_THAT(r.Flush(), ElementsAre("RouteRemove dst: \"10.0.1.1/32\"", "RouteRemove dst: \"192.168.1.9/32\""));
}

TEST(L3RouteResolver, ThisHostsSubnetChangeResendsOnlyTheRoutesWhoseSameSubnetFlips) {
  Routes r;
  // The /8 covers all three blocks, so their routes differ only by node and subnet.
  r.Send(PoolPut("10.0.0.0/8", "cross-subnet"));
  r.Send(NodePut("node1", {.bgpV4 = "192.168.1.1/24", .vxlanV4 = "", .listed = {}}));
  r.Send(NodePut("node2", {.bgpV4 = "192.168.1.2/24", .vxlanV4 = "", .listed = {}}));
  r.Send(NodePut("node3", {.bgpV4 = "192.168.2.3/24", .vxlanV4 = "", .listed = {}}));
  r.Send(NodePut("node4", {.bgpV4 = "172.16.0.4/24", .vxlanV4 = "", .listed = {}}));
  r.Send(BlockPut("10.0.2.0/26", "node2"));
  r.Send(BlockPut("10.0.3.0/26", "node3"));
  r.Send(BlockPut("10.0.4.0/26", "node4"));
  r.Flush();
  // node2 stays inside, node4 outside; only node3 moves in.
  r.Send(NodePut("node1", {.bgpV4 = "192.168.1.1/16", .vxlanV4 = "", .listed = {}}));
  EXPECT_THAT(r.Flush(),
              ElementsAre("RouteUpdate dst: \"192.168.1.1/32\" dst_node_name: \"node1\" dst_node_ip: \"192.168.1.1\" "
                          "types: LOCAL_HOST",
                          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.3.0/26\" dst_node_name: \"node3\" "
                          "dst_node_ip: \"192.168.2.3\" same_subnet: true types: REMOTE_WORKLOAD"));
}

TEST(L3RouteResolver, WorkloadIPsSourceRoutesEveryWorkloadAndReadsNoBlocks) {
  Routes r("WorkloadIPs");
  r.Send(NodePut("node2", {.bgpV4 = "192.168.1.2/24", .vxlanV4 = "", .listed = {}}));
  r.Flush();
  r.Send(BlockPut("10.0.2.0/26", "node2"));
  r.Send(WepPut("node2", "b", {"10.0.2.7/32"}));
  r.Send(WepPut("node1", "a", {"10.0.0.5/32"}));
  EXPECT_THAT(r.Flush(),
              ElementsAre("RouteUpdate dst: \"10.0.0.5/32\" dst_node_name: \"node1\" local_workload: true "
                          "types: LOCAL_WORKLOAD",
                          "RouteUpdate dst: \"10.0.2.7/32\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.2\" "
                          "types: REMOTE_WORKLOAD"));
  // The same networks again change nothing.
  r.Send(WepPut("node2", "b", {"10.0.2.7/32"}));
  EXPECT_THAT(r.Flush(), IsEmpty());
}

// The same kind of local workload gets a route in the tests above, so the all-zero address is what
// suppresses it here.
TEST(L3RouteResolver, UnsetAddressesAreNeverRouted) {
  Routes r;
  r.Send(WepPut("node1", "a", {"0.0.0.0/32"}));
  EXPECT_THAT(r.Flush(), IsEmpty());
}

// One update may change many routes and still report liveness once. A second report needs the
// clock to have moved by 100 ms.
TEST(L3RouteResolver, LivenessIsReportedAtMostEvery100msOfFakeTime) {
  Routes r;
  std::vector<std::pair<int, std::string>> allocations;
  // Spreads ordinals 1 to 63 over node2, node3 and node4: i = 1 gives node3, i = 2 node4 and i = 3
  // node2. Two thirds of them are foreign to node2's block, so the update carries many
  // single-address routes.
  for (int i = 1; i < 64; ++i) {
    allocations.emplace_back(i, "node" + std::to_string(2 + i % 3));
  }
  r.Send(BlockPut("10.0.0.0/26", "node2", allocations));
  EXPECT_EQ(r.aliveCalls, 1);
  r.Send(PoolPut("10.0.0.0/16", "always"));
  EXPECT_EQ(r.aliveCalls, 1);
  r.clock_.Advance(std::chrono::milliseconds(100));
  // The mode differs from the earlier put, so this is a real change to the pool and not a repeat.
  r.Send(PoolPut("10.0.0.0/16", ""));
  EXPECT_EQ(r.aliveCalls, 2);
}

}  // namespace
}  // namespace nerova::tovak::calc
