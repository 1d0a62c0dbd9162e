/*
 * Runs the manager against a simulated HNS node. A test feeds it endpoint and route messages,
 * applies them, and reads the policies back from the simulator's network, so it checks what HCN
 * holds and not what the manager believes. The simulator's call counts show when no request was
 * made, and its injected faults and edited state produce the failures. The fixture gives each test
 * its own node with an overlay network whose name fits the manager's pattern.
 */
#include "tovak/dataplane/windows/vxlan_manager.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/json/json.h"
#include "platform/hns/simulator.h"
#include "tovak/dataplane/windows/win_dataplane_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::dataplane::windows {
namespace {

using platform::hns::HnsFault;
using platform::hns::RemoteSubnetRoute;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// mac is given with colons, as the messages carry it; parent is what a programmed route must show
// as its providerAddress.
pb::VXLANTunnelEndpointUpdate Vtep(std::string node, std::string mac, std::string parent) {
  pb::VXLANTunnelEndpointUpdate u;
  u.set_node(std::move(node));
  u.set_mac(std::move(mac));
  u.set_parent_device_ip(std::move(parent));
  return u;
}

// The defaults make a route that the manager records; passing another pool or other types makes
// one that it drops.
pb::RouteUpdate Route(std::string dst, std::string node, pb::IPPoolType pool = pb::VXLAN,
                      int types = pb::REMOTE_WORKLOAD) {
  pb::RouteUpdate u;
  u.set_dst(std::move(dst));
  u.set_dst_node_name(std::move(node));
  u.set_ip_pool_type(pool);
  u.set_types(static_cast<pb::RouteType>(types));
  return u;
}

class VXLANManagerTest : public ::testing::Test {
 protected:
  VXLANManagerTest() {
    // The pods' network stays first in the listing but is not the VXLAN one's name: an
    // overlay network of its own, matched by the fixed pattern.
    EXPECT_TRUE(node_.sim->GetHns().DeleteNetwork(node_.networkId));
    overlayId_ = node_.AddNetwork("nerova-vxlan", "Overlay");
  }

  // Each call gives a manager with nothing recorded and its dirty flag set, so its first apply
  // always reconciles. It runs as "node-a", whose own endpoint it must ignore.
  std::unique_ptr<VXLANManager> Manager(int64_t vni = 4096) {
    return std::make_unique<VXLANManager>(api_, "node-a", stdx::regexp::MustCompile("(?i)nerova.*"), vni, 4789);
  }

  // The remote-subnet routes on the overlay network, decoded; the types of every policy.
  std::vector<RemoteSubnetRoute> Routes() {
    std::vector<RemoteSubnetRoute> out;
    auto network = node_.sim->GetHcn().GetNetworkById(overlayId_);
    EXPECT_TRUE(network) << network.error();
    for (const auto& p : network->policies) {
      if (p.type == platform::hns::kRemoteSubnetRoute) {
        auto r = stdx::json::Decode<RemoteSubnetRoute>(p.settings.text);
        EXPECT_TRUE(r) << r.error();
        out.push_back(*r);
      }
    }
    return out;
  }
  // Keeps listing order and repeats, so comparing two results also notices a policy that was lost
  // or doubled.
  std::vector<std::string> PolicyTypes() {
    std::vector<std::string> out;
    auto network = node_.sim->GetHcn().GetNetworkById(overlayId_);
    EXPECT_TRUE(network) << network.error();
    for (const auto& p : network->policies)
      out.push_back(p.type);
    return out;
  }

  // The order of these members matters: node_ is built from clock_ and api_ from node_, and
  // members are initialised in the order declared.
  stdx::clock::FakeClock clock_;
  testing::SimNode node_{clock_};
  hcn::API api_{node_.sim->GetHcn()};
  std::string overlayId_;
};

// 4096 is the ID that Manager() uses by default, and the default MAC is the dashed form of the one
// the tests give node-b.
RemoteSubnetRoute Want(std::string dst, std::string provider, std::string mac = "66-0a-1b-2c-3d-4e") {
  return {.destinationPrefix = std::move(dst),
          .isolationId = 4096,
          .providerAddress = std::move(provider),
          .distributedRouterMacAddress = std::move(mac)};
}

// Routes wait for their VTEP, the MAC is written with dashes, this node's own VTEP is ignored,
// and a reconciliation with nothing changed makes no call.
TEST_F(VXLANManagerTest, RoutesFollowTheirTunnelEndpoints) {
  // Three routes are recorded but one is programmed: node-b's endpoint arrives after its route,
  // node-c has none yet, and node-a's is ignored because it is this node's own.
  auto mgr = Manager();
  mgr->OnUpdate(Vtep("node-a", "66:00:00:00:00:01", "10.0.0.4"));
  mgr->OnUpdate(Route("10.244.2.0/26", "node-b"));
  mgr->OnUpdate(Route("10.244.3.0/26", "node-c"));
  mgr->OnUpdate(Route("10.244.4.0/26", "node-a"));
  mgr->OnUpdate(Vtep("node-b", "66:0a:1b:2c:3d:4e", "10.0.0.5"));
  ASSERT_TRUE(mgr->CompleteDeferredWork());
  EXPECT_THAT(Routes(), ElementsAre(Want("10.244.2.0/26", "10.0.0.5")));

  // Resets the counts, so that the check below covers only the applies after this point.
  node_.ForgetCalls();
  ASSERT_TRUE(mgr->CompleteDeferredWork());
  mgr->OnUpdate(Vtep("node-a", "66:00:00:00:00:02", "10.0.0.4"));  // not dirty
  pb::RouteRemove never;
  never.set_dst("10.9.0.0/26");
  mgr->OnUpdate(never);  // not dirty either
  ASSERT_TRUE(mgr->CompleteDeferredWork());
  // Listing networks is the first HCN call of a reconciliation, so a count of zero shows that none
  // was started.
  EXPECT_EQ(node_.sim->Count(platform::hns::kOpHcnListNetworks), 0);

  // Only the endpoint is new: node-c's route has been waiting since the first step. One add and no
  // remove show that node-b's route was recognised on the network and not sent again.
  mgr->OnUpdate(Vtep("node-c", "66:0a:1b:2c:3d:4f", "10.0.0.6"));
  ASSERT_TRUE(mgr->CompleteDeferredWork());
  EXPECT_THAT(Routes(), UnorderedElementsAre(Want("10.244.2.0/26", "10.0.0.5"),
                                             Want("10.244.3.0/26", "10.0.0.6", "66-0a-1b-2c-3d-4f")));
  EXPECT_EQ(node_.sim->Count(platform::hns::kOpHcnAddNetworkPolicy), 1);
  EXPECT_EQ(node_.sim->Count(platform::hns::kOpHcnRemoveNetworkPolicy), 0);
}

// Stale routes go, whoever added them; a route that stops being a VXLAN remote-workload route
// goes too; policies of other types stay.
TEST_F(VXLANManagerTest, StaleRoutesGoForeignPoliciesStay) {
  // Added through HCN directly, before a manager exists, so nothing recorded in the manager
  // accounts for this route.
  auto stale = platform::hns::RemoteSubnetRouteRequest(Want("10.244.9.0/26", "10.0.0.9"));
  ASSERT_TRUE(stale);
  ASSERT_TRUE(node_.sim->GetHcn().AddNetworkPolicy(overlayId_, *stale));
  const std::vector<std::string> foreign = PolicyTypes();
  ASSERT_THAT(foreign, ::testing::Not(IsEmpty()));
  auto mgr = Manager();
  mgr->OnUpdate(Vtep("node-b", "66:0a:1b:2c:3d:4e", "10.0.0.5"));
  mgr->OnUpdate(Route("10.244.2.0/26", "node-b"));
  mgr->OnUpdate(Route("10.244.5.0/26", "node-b"));
  ASSERT_TRUE(mgr->CompleteDeferredWork());
  EXPECT_THAT(Routes(), UnorderedElementsAre(Want("10.244.2.0/26", "10.0.0.5"), Want("10.244.5.0/26", "10.0.0.5")));
  // The same destination with another pool type works as a removal. node-b's endpoint stays, so
  // its other route must remain.
  mgr->OnUpdate(Route("10.244.5.0/26", "node-b", pb::IPIP));
  ASSERT_TRUE(mgr->CompleteDeferredWork());
  EXPECT_THAT(Routes(), ElementsAre(Want("10.244.2.0/26", "10.0.0.5")));
  std::vector<std::string> types = PolicyTypes();
  // The remote-subnet routes differ before and after by design, so they are taken out of both
  // lists; what is left must be equal.
  std::erase(types, std::string(platform::hns::kRemoteSubnetRoute));
  std::vector<std::string> foreignOnly = foreign;
  std::erase(foreignOnly, std::string(platform::hns::kRemoteSubnetRoute));
  EXPECT_EQ(types, foreignOnly);
}

// The reconciliation's failures: each stops before any change and leaves the manager dirty.
TEST_F(VXLANManagerTest, NetworkFaults) {
  {
    SCOPED_TRACE("a network of another type, with routes");
    ASSERT_TRUE(node_.sim->GetHns().DeleteNetwork(overlayId_));
    // The name still fits the pattern, so the network is found and the type check is what fails.
    node_.AddNetwork("nerova-l2", "L2Bridge");
    auto mgr = Manager();
    ASSERT_TRUE(mgr->CompleteDeferredWork());  // nothing recorded: accepted
    // Sets the flag that the accepted apply cleared. No endpoint is needed, because the type is
    // checked before routes are joined with endpoints.
    mgr->OnUpdate(Route("10.244.2.0/26", "node-b"));
    auto failed = mgr->CompleteDeferredWork();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "have VXLAN routes but HNS network, nerova-l2, is of wrong type: L2Bridge");
  }
  {
    SCOPED_TRACE("no matching network");
    // The L2Bridge network of the block above would still match the pattern, so every network is
    // deleted.
    auto none = node_.sim->Snapshot();
    for (const auto& n : none->networks)
      ASSERT_TRUE(node_.sim->GetHns().DeleteNetwork(n.network.id));
    auto mgr = Manager();
    auto failed = mgr->CompleteDeferredWork();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "didn't find any HNS networks matching regular expression (?i)nerova.*");
    // Dirty still: the next apply lists again.
    node_.ForgetCalls();
    EXPECT_FALSE(mgr->CompleteDeferredWork());
    EXPECT_EQ(node_.sim->Count(platform::hns::kOpHcnListNetworks), 1);
  }
}

TEST_F(VXLANManagerTest, AMalformedExistingRouteStopsTheReconciliation) {
  // Written into the simulator's state directly: IsolationId holds text where a number is
  // expected, so decoding the policy fails.
  ASSERT_TRUE(node_.sim->Mutate([&](platform::hns::SimState& s) {
    for (auto& n : s.networks) {
      if (n.network.id == overlayId_)
        n.hcnPolicies.push_back({"RemoteSubnetRoute", "{\"IsolationId\":\"x\"}"});
    }
  }));
  auto mgr = Manager();
  mgr->OnUpdate(Vtep("node-b", "66:0a:1b:2c:3d:4e", "10.0.0.5"));
  mgr->OnUpdate(Route("10.244.2.0/26", "node-b"));
  EXPECT_FALSE(mgr->CompleteDeferredWork());
  // The recorded route was ready to be added; a count of zero shows that the pass stopped before
  // sending anything.
  EXPECT_EQ(node_.sim->Count(platform::hns::kOpHcnAddNetworkPolicy), 0);
}

// One prefix HCN refuses: the others are programmed, the reconciliation fails until the prefix
// goes through.
TEST_F(VXLANManagerTest, OneFailingPrefixConvergesOnceCleared) {
  // The fault applies to add requests whose body contains this prefix, so the other route goes
  // through. It lasts until the failures are cleared below.
  ASSERT_TRUE(node_.sim->FailAlways(HnsFault{
      .operation = platform::hns::kOpHcnAddNetworkPolicy, .bodyContains = "10.244.3.0/26", .message = "refused"}));
  auto mgr = Manager();
  mgr->OnUpdate(Vtep("node-b", "66:0a:1b:2c:3d:4e", "10.0.0.5"));
  mgr->OnUpdate(Route("10.244.2.0/26", "node-b"));
  mgr->OnUpdate(Route("10.244.3.0/26", "node-b"));
  auto failed = mgr->CompleteDeferredWork();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "some VXLAN route updates failed");
  EXPECT_THAT(Routes(), ElementsAre(Want("10.244.2.0/26", "10.0.0.5")));
  ASSERT_TRUE(node_.sim->Mutate([](platform::hns::SimState& s) { s.faults.failures.clear(); }));
  // No message came in between: the flag left set by the failed apply is what makes this one
  // retry.
  ASSERT_TRUE(mgr->CompleteDeferredWork());
  EXPECT_THAT(Routes(), UnorderedElementsAre(Want("10.244.2.0/26", "10.0.0.5"), Want("10.244.3.0/26", "10.0.0.5")));
}

// A network ID that does not fit 16 bits is never truncated: every reconciliation fails.
TEST_F(VXLANManagerTest, AVniPastSixteenBitsProgramsNothing) {
  auto mgr = Manager(70000);
  mgr->OnUpdate(Vtep("node-b", "66:0a:1b:2c:3d:4e", "10.0.0.5"));
  mgr->OnUpdate(Route("10.244.2.0/26", "node-b"));
  // The second round shows that the flag stays set; had the first cleared it, this apply would
  // find nothing to do and succeed.
  for (int i = 0; i < 2; ++i) {
    auto failed = mgr->CompleteDeferredWork();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "VXLAN VNI 70000 does not fit the 16-bit IsolationId");
  }
  EXPECT_THAT(Routes(), IsEmpty());
}

}  // namespace
}  // namespace nerova::tovak::dataplane::windows
