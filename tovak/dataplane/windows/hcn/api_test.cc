/*
 * Runs the wrapper against an in-memory simulated HNS: a network made through the version 1
 * interface is listed through the HCN wrapper, then given a route and relieved of it again.
 */
#include "tovak/dataplane/windows/hcn/api.h"

#include "platform/hns/simulator.h"

#include <gtest/gtest.h>

namespace nerova::tovak::dataplane::windows::hcn {
namespace {

namespace phns = platform::hns;

// Networks are listed, and remote-subnet routes added and removed, as HCN does it; a removal
// that matches nothing fails as HCN's does.
TEST(HcnAPI, PassesEveryCallStraightThrough) {
  auto sim = phns::SimulatedHns::InMemory();
  phns::HnsNetwork request;
  request.name = "nerova-vxlan";
  request.type = "Overlay";
  request.subnets = std::vector<phns::HnsSubnet>{phns::HnsSubnet{"10.244.1.0/26", "10.244.1.1", std::nullopt}};
  auto created = sim->GetHns().CreateNetwork(request);
  ASSERT_TRUE(created) << created.error();
  API api(sim->GetHcn());

  auto networks = api.ListNetworks();
  ASSERT_TRUE(networks) << networks.error();
  ASSERT_EQ(networks->size(), 1u);
  // A copy taken before the route is added, so its policies serve as the baseline for both later
  // comparisons.
  const phns::HcnNetwork network = (*networks)[0];
  EXPECT_EQ(network.name, "nerova-vxlan");

  auto route = phns::RemoteSubnetRouteRequest({"10.244.2.0/26", 4096, "172.16.0.5", "66-0a-1b-2c-3d-4e"});
  ASSERT_TRUE(route) << route.error();
  ASSERT_TRUE(api.AddNetworkPolicy(network.id, *route));
  auto after = api.ListNetworks();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0].policies.size(), network.policies.size() + 1);
  ASSERT_TRUE(api.RemoveNetworkPolicy(network.id, *route));
  EXPECT_EQ(api.ListNetworks()->at(0).policies, network.policies);
  // The same request succeeded just above, so this failure comes from the missing route and shows
  // that errors are passed on.
  EXPECT_FALSE(api.RemoveNetworkPolicy(network.id, *route)) << "nothing left to remove";

  // Makes the next listing fail, to show that the wrapper does not hide it.
  ASSERT_TRUE(sim->FailNext({.operation = phns::kOpHcnListNetworks, .message = "HCN is down"}));
  EXPECT_FALSE(api.ListNetworks());
}

}  // namespace
}  // namespace nerova::tovak::dataplane::windows::hcn
