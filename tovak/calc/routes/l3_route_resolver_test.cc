/*
 * Scripted scenarios that check the exact route messages the resolver sends. A test builds a
 * Routes fixture, sends put and delete updates for pools, nodes, blocks and workloads, and
 * compares the text of the messages from the next Flush. A flush gives only what changed since the
 * one before, so many tests flush once to discard the setup and then look at the effect of a
 * single change. node1 plays this host, which is why its routes have LOCAL types. Routes come from
 * blocks unless the fixture is built with "WorkloadIPs", and expected lists stand in text order,
 * with removals before updates.
 */
#include "tovak/calc/routes/l3_route_resolver.h"

#include "tests/support/calc/l3_route_resolver_testing.h"
#include "tovak/calc/routes/l3_route_resolver_wiring_testing.h"

#include "lib/apis/internalapi/node.h"
#include "lib/std/errors/panic.h"
#include "platform/log/log.h"
#include "tests/support/calc/updates.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace internalapi = apis::internalapi;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace routetesting;
using tests::calc::Deletion;

TEST(L3RouteResolver, UsualRoutesFromBlocks) {
  Routes r;
  r.Send(PoolPut(PoolAt("10.0.0.0/16").VXLAN("cross-subnet").NAT()));
  r.Send(NodePut("node1", Node().BGP("192.168.1.1/24").VXLAN("10.0.0.1")));
  r.Send(NodePut("node2", Node().BGP("192.168.1.2/24")));
  r.Send(NodePut("node3", Node().BGP("192.168.2.3/24")));
  r.Send(BlockPut("10.0.0.0/26", "node1"));
  r.Send(BlockPut("10.0.1.0/26", "node2", {{5, "node3"}}));
  r.Send(WepPut("node1", "a", {"10.0.0.5/32"}));
  EXPECT_THAT(
      r.Flush(),
      ElementsAre(
          // Node addresses.
          "RouteUpdate dst: \"192.168.1.1/32\" dst_node_name: \"node1\" dst_node_ip: \"192.168.1.1\" types: LOCAL_HOST",
          "RouteUpdate dst: \"192.168.1.2/32\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.2\" types: "
          "REMOTE_HOST",
          "RouteUpdate dst: \"192.168.2.3/32\" dst_node_name: \"node3\" dst_node_ip: \"192.168.2.3\" types: "
          "REMOTE_HOST",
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

// The route of one CIDR in the usual cases, each from a fixture of its own, under both route
// sources: what the resolver sends for cidr after the updates, or "" for no route.
TEST(L3RouteResolver, UsualRoutesInBothSources) {
  const std::vector<backend::api::Update> cluster = {
      PoolPut(PoolAt("10.0.0.0/16").VXLAN("cross-subnet").NAT()),
      NodePut("node1", Node().BGP("192.168.1.1/24")),
      NodePut("node2", Node().BGP("192.168.1.2/24").VXLAN("10.0.2.1")),
      NodePut("node3", Node().BGP("192.168.2.3/24")),
  };
  // The two expectations differ where blocks matter. A block has a route only when blocks are the
  // source, and only then is an address known to be borrowed. node2's workload in node2's own
  // block has no route of its own there, as the block's route covers it, but does have one when
  // workloads are the source.
  const struct {
    std::string name;
    std::vector<backend::api::Update> updates;
    std::string cidr;
    std::string fromBlocks;
    std::string fromWorkloads;
  } rows[] = {
      {"a pool's CIDR",
       {},
       "10.0.0.0/16",
       "ip_pool_type: VXLAN dst: \"10.0.0.0/16\" nat_outgoing: true",
       "ip_pool_type: VXLAN dst: \"10.0.0.0/16\" nat_outgoing: true"},
      {"a block of this host",
       {BlockPut("10.0.1.0/26", "node1")},
       "10.0.1.0/26",
       "ip_pool_type: VXLAN dst: \"10.0.1.0/26\" dst_node_name: \"node1\" dst_node_ip: \"192.168.1.1\" same_subnet: "
       "true "
       "nat_outgoing: true types: LOCAL_WORKLOAD",
       ""},
      {"a block of another node",
       {BlockPut("10.0.2.0/26", "node2")},
       "10.0.2.0/26",
       "ip_pool_type: VXLAN dst: \"10.0.2.0/26\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.2\" same_subnet: "
       "true "
       "nat_outgoing: true types: REMOTE_WORKLOAD",
       ""},
      {"a workload of this host in its block",
       {BlockPut("10.0.1.0/26", "node1", {{5, "node1"}}), WepPut("node1", "a", {"10.0.1.5/32"})},
       "10.0.1.5/32",
       "ip_pool_type: VXLAN dst: \"10.0.1.5/32\" dst_node_name: \"node1\" dst_node_ip: \"192.168.1.1\" same_subnet: "
       "true "
       "nat_outgoing: true local_workload: true types: LOCAL_WORKLOAD",
       "ip_pool_type: VXLAN dst: \"10.0.1.5/32\" dst_node_name: \"node1\" dst_node_ip: \"192.168.1.1\" same_subnet: "
       "true "
       "nat_outgoing: true local_workload: true types: LOCAL_WORKLOAD"},
      {"an address of node2's block borrowed by node3",
       {BlockPut("10.0.2.0/26", "node2", {{9, "node3"}}), WepPut("node3", "c", {"10.0.2.9/32"})},
       "10.0.2.9/32",
       "ip_pool_type: VXLAN dst: \"10.0.2.9/32\" dst_node_name: \"node3\" dst_node_ip: \"192.168.2.3\" nat_outgoing: "
       "true "
       "borrowed: true types: REMOTE_WORKLOAD",
       "ip_pool_type: VXLAN dst: \"10.0.2.9/32\" dst_node_name: \"node3\" dst_node_ip: \"192.168.2.3\" nat_outgoing: "
       "true "
       "types: REMOTE_WORKLOAD"},
      {"a tunnel address of node2 in its block",
       {BlockPut("10.0.2.0/26", "node2", {{1, "node2"}})},
       "10.0.2.1/32",
       "ip_pool_type: VXLAN dst: \"10.0.2.1/32\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.2\" same_subnet: "
       "true "
       "nat_outgoing: true tunnel_type { vxlan: true } types: REMOTE_TUNNEL",
       "ip_pool_type: VXLAN dst: \"10.0.2.1/32\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.2\" same_subnet: "
       "true "
       "nat_outgoing: true tunnel_type { vxlan: true } types: REMOTE_TUNNEL"},
      {"an address of node3",
       {},
       "192.168.2.3/32",
       "dst: \"192.168.2.3/32\" dst_node_name: \"node3\" dst_node_ip: \"192.168.2.3\" types: REMOTE_HOST",
       "dst: \"192.168.2.3/32\" dst_node_name: \"node3\" dst_node_ip: \"192.168.2.3\" types: REMOTE_HOST"},
      {"a workload of node2",
       {BlockPut("10.0.2.0/26", "node2", {{7, "node2"}}), WepPut("node2", "b", {"10.0.2.7/32"})},
       "10.0.2.7/32",
       "",
       "ip_pool_type: VXLAN dst: \"10.0.2.7/32\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.2\" same_subnet: "
       "true "
       "nat_outgoing: true types: REMOTE_WORKLOAD"},
  };
  for (const auto& row : rows) {
    for (const std::string source : {"NerovaIPAM", "WorkloadIPs"}) {
      SCOPED_TRACE(row.name + " from " + source);
      // A new resolver per row and source keeps one row's updates from reaching the next, so the
      // rows can be reordered or extended freely.
      Routes r(source);
      for (const backend::api::Update& u : cluster) {
        r.Send(u);
      }
      for (const backend::api::Update& u : row.updates) {
        r.Send(u);
      }
      std::string got;
      for (const std::string& text : r.Flush()) {
        // The closing quote makes the match exact, so a longer CIDR text that starts the same way
        // is not taken. Other routes from the shared cluster are passed over.
        if (text.find("dst: \"" + row.cidr + "\"") != std::string::npos) {
          // Drops the message name up to the first space, so "RouteUpdate dst: ..." is compared as
          // "dst: ...". When no message matches, got stays empty, which is how a row says it
          // expects no route.
          got = text.substr(text.find(' ') + 1);
        }
      }
      EXPECT_EQ(got, source == "NerovaIPAM" ? row.fromBlocks : row.fromWorkloads);
    }
  }
}

// The workload's network is the same CIDR as node1's block, so two holders share one entry.
// Deleting the block must leave that entry in place with the workload's data, while node2's block
// has no other holder and is withdrawn. node2 is never sent as a node, which does not stop its
// block from being routed.
TEST(L3RouteResolver, DeletedBlockWithdrawsItsRoutesAndKeepsThoseOthersHold) {
  Routes r;
  r.Send(NodePut("node1", Node().BGP("192.168.1.1/24")));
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
  // The last holder goes here, so the shared CIDR is now withdrawn too and the per-node route
  // counts must be back to nothing.
  r.Send(Deletion(WepKey("node1", "a")));
  EXPECT_THAT(r.Flush(), ElementsAre("RouteRemove dst: \"10.0.0.0/26\""));
  EXPECT_TRUE(r.Resolver().NodeRoutes().Empty());
}

// Only the pool is deleted, yet the block's route is sent again, because it took its pool type and
// NAT flag from the pool. Both are missing from the new message; the node and the type stay.
TEST(L3RouteResolver, PoolRemovalResendsTheRoutesInsideIt) {
  Routes r;
  r.Send(PoolPut(PoolAt("10.0.0.0/16").VXLAN("always").NAT()));
  r.Send(BlockPut("10.0.1.0/26", "node2"));
  r.Flush();
  r.Send(Deletion(PoolKey("10.0.0.0/16")));
  EXPECT_THAT(r.Flush(),
              ElementsAre("RouteRemove dst: \"10.0.0.0/16\"",
                          "RouteUpdate dst: \"10.0.1.0/26\" dst_node_name: \"node2\" types: REMOTE_WORKLOAD"));
}

// The block lies in both pools, with the load-balancer one nearer to it. The block's route must
// still carry the VXLAN type although the nearest pool does not allow workloads.
TEST(L3RouteResolver, LoadBalancerOnlyPoolLeavesTheEnclosingPoolsType) {
  Routes r;
  r.Send(PoolPut(PoolAt("10.0.0.0/16").VXLAN("always")));
  r.Send(PoolPut(PoolAt("10.0.5.0/24").VXLAN("always").Uses({"LoadBalancer"})));
  r.Send(BlockPut("10.0.5.0/26", "node2"));
  EXPECT_THAT(r.Flush(), ElementsAre("RouteUpdate ip_pool_type: VXLAN dst: \"10.0.0.0/16\"",
                                     "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.5.0/24\"",
                                     "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.5.0/26\" dst_node_name: \"node2\" "
                                     "types: REMOTE_WORKLOAD"));
}

// Follows one node through no primary address, a primary address and none again, with the VXLAN
// address set throughout. Hostname entries are not looked at for a primary address, so at first
// even the tunnel address gives no route.
TEST(L3RouteResolver, NodeWithoutAPrimaryAddressGivesNoRoutes) {
  Routes r;
  r.Send(NodePut("node2", Node().VXLAN("10.0.1.1").Listed("192.168.1.9", "Hostname")));
  EXPECT_THAT(r.Flush(), IsEmpty());
  // The same address listed as InternalIP becomes the primary one, so the host route and the
  // tunnel route that was held back appear in the same flush.
  r.Send(NodePut("node2", Node().VXLAN("10.0.1.1").Listed("192.168.1.9", "InternalIP")));
  EXPECT_THAT(r.Flush(),
              ElementsAre("RouteUpdate dst: \"10.0.1.1/32\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.9\" "
                          "tunnel_type { vxlan: true } types: REMOTE_TUNNEL",
                          "RouteUpdate dst: \"192.168.1.9/32\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.9\" "
                          "types: REMOTE_HOST"));
  // Losing the primary address acts like deleting the node: the tunnel route is withdrawn along
  // with the host route, although the update still has the VXLAN address.
  r.Send(NodePut("node2", Node().VXLAN("10.0.1.1")));
  EXPECT_THAT(r.Flush(), ElementsAre("RouteRemove dst: \"10.0.1.1/32\"", "RouteRemove dst: \"192.168.1.9/32\""));
}

// Widening this host's network from /24 to /16 must touch as few routes as possible. The blocks of
// node2, node3 and node4 stand for inside both times, moving in, and outside both times.
TEST(L3RouteResolver, ThisHostsSubnetChangeResendsOnlyTheRoutesWhoseSameSubnetFlips) {
  Routes r;
  r.Send(PoolPut(PoolAt("10.0.0.0/8").VXLAN("cross-subnet")));
  r.Send(NodePut("node1", Node().BGP("192.168.1.1/24")));
  r.Send(NodePut("node2", Node().BGP("192.168.1.2/24")));
  r.Send(NodePut("node3", Node().BGP("192.168.2.3/24")));
  r.Send(NodePut("node4", Node().BGP("172.16.0.4/24")));
  r.Send(BlockPut("10.0.2.0/26", "node2"));
  r.Send(BlockPut("10.0.3.0/26", "node3"));
  r.Send(BlockPut("10.0.4.0/26", "node4"));
  r.Flush();
  // node2 stays inside, node4 outside; only node3 moves in, so its block route and its host
  // route (outside any cross-subnet pool, so unchanged) are sent again.
  r.Send(NodePut("node1", Node().BGP("192.168.1.1/16")));
  // node1's own host route is in the list with its text unchanged, because a change of a node
  // marks the routes counted for it. The routes of node2 and node4 must be absent, and ElementsAre
  // fails if they are sent.
  EXPECT_THAT(r.Flush(),
              ElementsAre("RouteUpdate dst: \"192.168.1.1/32\" dst_node_name: \"node1\" dst_node_ip: \"192.168.1.1\" "
                          "types: LOCAL_HOST",
                          "RouteUpdate dst: \"192.168.2.3/32\" dst_node_name: \"node3\" dst_node_ip: \"192.168.2.3\" "
                          "types: REMOTE_HOST",
                          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.3.0/26\" dst_node_name: \"node3\" "
                          "dst_node_ip: \"192.168.2.3\" same_subnet: true types: REMOTE_WORKLOAD"));
}

// With workloads as the source, the block gives no message at all and the workloads of both nodes
// get routes. node1 was not sent as a node, so its workload's route has no dst_node_ip.
TEST(L3RouteResolver, WorkloadIPsSourceRoutesEveryWorkloadAndReadsNoBlocks) {
  Routes r("WorkloadIPs");
  r.Send(NodePut("node2", Node().BGP("192.168.1.2/24")));
  // Clears node2's host route, so the next flush shows just the effect of the block and the
  // workloads.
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

TEST(L3RouteResolver, UnsetAddressesAreNeverRouted) {
  Routes r;
  r.Send(WepPut("node1", "a", {"0.0.0.0/32"}));
  EXPECT_THAT(r.Flush(), IsEmpty());
}

// The fixture's clock moves only when told to. However many entries are handled at one instant,
// that gives a single report, and the next can come once a full 100 ms has passed.
TEST(L3RouteResolver, LivenessIsReportedAtMostEvery100msOfFakeTime) {
  Routes r;
  std::vector<std::pair<int, std::string>> allocations;
  // Fills ordinals 1 to 63 with owners taken in turn: i = 1 gives node3, 2 gives node4 and 3 gives
  // node2. That is enough work for many chances to report while the clock stands still.
  for (int i = 1; i < 64; ++i) {
    allocations.emplace_back(i, "node" + std::to_string(2 + i % 3));
  }
  r.Send(BlockPut("10.0.0.0/26", "node2", allocations));
  EXPECT_EQ(r.aliveCalls, 1);
  r.Send(PoolPut(PoolAt("10.0.0.0/16").VXLAN("always")));
  EXPECT_EQ(r.aliveCalls, 1);
  // Exactly 100 ms is enough, so the interval's lower bound is inclusive. The pool change that
  // follows causes the work during which the second report is made.
  r.clock_.Advance(std::chrono::milliseconds(100));
  r.Send(PoolPut(PoolAt("10.0.0.0/16")));
  EXPECT_EQ(r.aliveCalls, 2);
}

TEST(L3RouteResolver, RoutesUnderABlockFollowTheBlock) {
  // A workload of this host on an address of node2's block, sent before the block: the block
  // makes it borrowed, and its deletion takes that back.
  Routes r;
  r.Send(WepPut("node1", "a", {"10.0.2.5/32"}));
  EXPECT_THAT(r.Flush(), ElementsAre("RouteUpdate dst: \"10.0.2.5/32\" dst_node_name: \"node1\" local_workload: true "
                                     "types: LOCAL_WORKLOAD"));
  // The workload is not sent again, yet its route must be: the enclosing block belongs to node2
  // while the address is used on node1, which makes it borrowed.
  r.Send(BlockPut("10.0.2.0/26", "node2"));
  // The types value is a set of flags. The block and the workload add one each, and the
  // combination has no single name, so the text shows the number 5.
  EXPECT_THAT(
      r.Flush(),
      ElementsAre("RouteUpdate dst: \"10.0.2.0/26\" dst_node_name: \"node2\" types: REMOTE_WORKLOAD",
                  "RouteUpdate dst: \"10.0.2.5/32\" dst_node_name: \"node1\" local_workload: true borrowed: true "
                  "types: 5"));  // REMOTE_WORKLOAD | LOCAL_WORKLOAD
  // Takes back exactly what the block added: the borrowed flag and the remote type go, and the
  // route reads as it did before the block came.
  r.Send(Deletion(BlockKeyOf("10.0.2.0/26")));
  EXPECT_THAT(r.Flush(), ElementsAre("RouteRemove dst: \"10.0.2.0/26\"",
                                     "RouteUpdate dst: \"10.0.2.5/32\" dst_node_name: \"node1\" local_workload: true "
                                     "types: LOCAL_WORKLOAD"));
}

TEST(L3RouteResolver, ThisHostLosingItsIPv4NetworkEndsSameSubnet) {
  Routes r;
  r.Send(PoolPut(PoolAt("10.0.0.0/8").VXLAN("cross-subnet")));
  r.Send(NodePut("node1", Node().BGP("192.168.1.1/24")));
  r.Send(NodePut("node2", Node().BGP("192.168.1.2/24")));
  r.Send(BlockPut("10.0.2.0/26", "node2"));
  EXPECT_THAT(r.Flush(), Contains("RouteUpdate ip_pool_type: VXLAN dst: \"10.0.2.0/26\" dst_node_name: \"node2\" "
                                  "dst_node_ip: \"192.168.1.2\" same_subnet: true types: REMOTE_WORKLOAD"));
  // Contains is used because this update also changes node1's own host routes, which are not the
  // point here.
  r.Send(NodePut("node1", Node().BGP("", "fd00::1/64")));
  EXPECT_THAT(r.Flush(), Contains("RouteUpdate ip_pool_type: VXLAN dst: \"10.0.2.0/26\" dst_node_name: \"node2\" "
                                  "dst_node_ip: \"192.168.1.2\" types: REMOTE_WORKLOAD"));
}

// The IPv6 counterpart of the usual block routes. node1 and node2 share fd01::/64 and node3 in
// fd02::/64 is outside it. Ordinals count from the block's first address, so 5 in fd00::40/122 is
// fd00::45.
TEST(L3RouteResolver, IPv6RoutesFromBlocks) {
  Routes r;
  r.Send(PoolPut(PoolAt("fd00::/48").VXLAN("cross-subnet")));
  r.Send(NodePut("node1", Node().BGP("", "fd01::1/64")));
  r.Send(NodePut("node2", Node().BGP("", "fd01::2/64")));
  r.Send(NodePut("node3", Node().BGP("", "fd02::3/64")));
  r.Send(BlockPut("fd00::/122", "node1"));
  r.Send(BlockPut("fd00::40/122", "node2", {{5, "node3"}}));
  r.Send(WepPut("node1", "a", {"fd00::5/128"}));
  // The unset address is never routed.
  r.Send(WepPut("node1", "b", {"::/128"}));
  EXPECT_THAT(
      r.Flush(),
      ElementsAre(
          "RouteUpdate dst: \"fd01::1/128\" dst_node_name: \"node1\" dst_node_ip: \"fd01::1\" types: LOCAL_HOST",
          "RouteUpdate dst: \"fd01::2/128\" dst_node_name: \"node2\" dst_node_ip: \"fd01::2\" types: REMOTE_HOST",
          "RouteUpdate dst: \"fd02::3/128\" dst_node_name: \"node3\" dst_node_ip: \"fd02::3\" types: REMOTE_HOST",
          "RouteUpdate ip_pool_type: VXLAN dst: \"fd00::/122\" dst_node_name: \"node1\" dst_node_ip: \"fd01::1\" "
          "same_subnet: true types: LOCAL_WORKLOAD",
          "RouteUpdate ip_pool_type: VXLAN dst: \"fd00::/48\"",
          "RouteUpdate ip_pool_type: VXLAN dst: \"fd00::40/122\" dst_node_name: \"node2\" dst_node_ip: \"fd01::2\" "
          "same_subnet: true types: REMOTE_WORKLOAD",
          "RouteUpdate ip_pool_type: VXLAN dst: \"fd00::45/128\" dst_node_name: \"node3\" dst_node_ip: \"fd02::3\" "
          "borrowed: true types: REMOTE_WORKLOAD",
          "RouteUpdate ip_pool_type: VXLAN dst: \"fd00::5/128\" dst_node_name: \"node1\" dst_node_ip: \"fd01::1\" "
          "same_subnet: true local_workload: true types: LOCAL_WORKLOAD"));
  // Everything deleted: every route withdrawn.
  r.Send(Deletion(PoolKey("fd00::/48")));
  r.Send(Deletion(BlockKeyOf("fd00::/122")));
  r.Send(Deletion(BlockKeyOf("fd00::40/122")));
  r.Send(Deletion(WepKey("node1", "a")));
  r.Send(Deletion(WepKey("node1", "b")));
  // The nodes go last, after the pool, blocks and workloads, and nothing is flushed in between.
  // The eight routes sent above must still come out as eight removals, with no updates for the
  // steps on the way.
  for (const char* node : {"node1", "node2", "node3"}) {
    r.Send(Deletion(NodeKey(node)));
  }
  EXPECT_THAT(r.Flush(), ElementsAre("RouteRemove dst: \"fd00::/122\"", "RouteRemove dst: \"fd00::/48\"",
                                     "RouteRemove dst: \"fd00::40/122\"", "RouteRemove dst: \"fd00::45/128\"",
                                     "RouteRemove dst: \"fd00::5/128\"", "RouteRemove dst: \"fd01::1/128\"",
                                     "RouteRemove dst: \"fd01::2/128\"", "RouteRemove dst: \"fd02::3/128\""));
  // A leftover count would mean that adding and removing a route were not matched for some node,
  // even though the messages look right.
  EXPECT_TRUE(r.Resolver().NodeRoutes().Empty());
}

TEST(L3RouteResolver, TunnelAndWireguardAddressesWithWorkloadIPsSource) {
  Routes r("WorkloadIPs");
  r.Send(PoolPut(PoolAt("10.0.0.0/16").VXLAN("always")));
  // The IPv4 WireGuard address is also the VXLAN one: one route with both kinds.
  r.Send(NodePut("node2", Node()
                              .BGP("192.168.1.2/24", "fd01::2/64")
                              .IPIP("10.0.2.1")
                              .VXLAN("10.0.2.2", "fd00::2:2")
                              .Wireguard("10.0.2.2", "fd00::2:3")));
  r.Send(WepPut("node2", "b", {"10.0.2.7/32"}));
  EXPECT_THAT(
      r.Flush(),
      ElementsAre(
          "RouteUpdate dst: \"192.168.1.2/32\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.2\" types: "
          "REMOTE_HOST",
          "RouteUpdate dst: \"fd00::2:2/128\" dst_node_name: \"node2\" dst_node_ip: \"fd01::2\" tunnel_type { vxlan: "
          "true } types: REMOTE_TUNNEL",
          "RouteUpdate dst: \"fd00::2:3/128\" dst_node_name: \"node2\" dst_node_ip: \"fd01::2\" tunnel_type { "
          "wireguard: true } types: REMOTE_TUNNEL",
          "RouteUpdate dst: \"fd01::2/128\" dst_node_name: \"node2\" dst_node_ip: \"fd01::2\" types: REMOTE_HOST",
          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.0.0/16\"",
          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.2.1/32\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.2\" "
          "tunnel_type { ipip: true } types: REMOTE_TUNNEL",
          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.2.2/32\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.2\" "
          "tunnel_type { vxlan: true wireguard: true } types: REMOTE_TUNNEL",
          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.2.7/32\" dst_node_name: \"node2\" dst_node_ip: \"192.168.1.2\" "
          "types: REMOTE_WORKLOAD"));
  // Without the node its tunnel and host routes go; the workload's route loses its node address.
  r.Send(Deletion(NodeKey("node2")));
  EXPECT_THAT(
      r.Flush(),
      ElementsAre(
          "RouteRemove dst: \"10.0.2.1/32\"", "RouteRemove dst: \"10.0.2.2/32\"", "RouteRemove dst: \"192.168.1.2/32\"",
          "RouteRemove dst: \"fd00::2:2/128\"", "RouteRemove dst: \"fd00::2:3/128\"",
          "RouteRemove dst: \"fd01::2/128\"",
          "RouteUpdate ip_pool_type: VXLAN dst: \"10.0.2.7/32\" dst_node_name: \"node2\" types: REMOTE_WORKLOAD"));
}

// The cases cover text that is no address and text of the wrong family, for both families. The
// last has a good IPv4 address, so it shows that a bad IPv6 one still ends the update.
TEST(L3RouteResolver, UnparsableBGPAddressesAreBookkeepingFaults) {
  const struct {
    std::string v4, v6, message;
  } cases[] = {
      {"10.0.0.300/24", "", "Failed to parse already-validated IPv4 address"},
      {"fd00::1/64", "", "Failed to parse already-validated IPv4 address"},
      {"", "fd00::zz/64", "Failed to parse already-validated IPv6 address"},
      {"192.168.1.1/24", "10.0.0.1/24", "Failed to parse already-validated IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v4 + " " + c.v6);
    Routes r;
    // The capture is needed because the exception type is the same for both families; the logged
    // message tells which address was refused.
    tests::LogCapture logs;
    EXPECT_THROW(r.Send(NodePut("node2", Node().BGP(c.v4, c.v6))), Panic);
    EXPECT_TRUE(logs.Logged(platform::log::Level::kPanic, c.message));
    // The throw comes before any state is touched, so nothing is left to send, not even the host
    // route for the good IPv4 address of the last case.
    EXPECT_THAT(r.Flush(), IsEmpty());
  }
}

// The validator lets a bare BGP address through: it stands for its host network, and the node's
// blocks are routed to it.
TEST(L3RouteResolver, BareBGPAddressIsTheNodesHostNetwork) {
  Routes r;
  EXPECT_NO_THROW(r.Send(NodePut("node2", Node().BGP("192.168.1.1", ""))));
  r.Send(PoolPut(PoolAt("10.0.0.0/16").VXLAN("always")));
  r.Send(BlockPut("10.0.2.0/26", "node2"));
  // Matches part of one message, as the pool and host routes sent in the same flush do not matter
  // here.
  EXPECT_THAT(r.Flush(), Contains(::testing::HasSubstr("dst: \"10.0.2.0/26\" dst_node_name: \"node2\"")));
}

}  // namespace
}  // namespace nerova::tovak::calc
