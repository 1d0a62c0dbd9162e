/*
 * Runs the API wrapper against an in-memory simulated HNS and compares what comes back with the
 * simulator's own state. Features, endpoints and ACL policies are set up or read on the
 * simulator's side, so a value altered on the way through the wrapper shows up as a mismatch.
 */
#include "tovak/dataplane/windows/hns/api.h"

#include "platform/hns/simulator.h"

#include <gtest/gtest.h>

namespace nerova::tovak::dataplane::windows::hns {
namespace {

namespace phns = platform::hns;

phns::HnsNetwork Network() {
  phns::HnsNetwork n;
  n.name = "nerova-net";
  n.type = "L2Bridge";
  n.subnets = std::vector<phns::HnsSubnet>{phns::HnsSubnet{"10.244.1.0/26", "10.244.1.1", std::nullopt}};
  return n;
}

// Each call reaches the simulated HNS and comes back as HNS answered it, failures included.
TEST(HnsAPI, PassesEveryCallStraightThrough) {
  auto sim = phns::SimulatedHns::InMemory();
  // Alternating flags make a default-valued or uniformly filled answer fail the comparison below.
  ASSERT_TRUE(sim->Mutate([](phns::SimState& s) { s.features.acl = phns::AclFeatures{false, true, false, true}; }));
  API api(sim->GetHns());

  auto features = api.GetHNSSupportedFeatures();
  ASSERT_TRUE(features) << features.error();
  EXPECT_EQ(features->acl, (phns::AclFeatures{false, true, false, true}));

  auto net = sim->GetHns().CreateNetwork(Network());
  ASSERT_TRUE(net) << net.error();
  phns::HnsEndpoint request;
  request.name = "ep";
  // The endpoint refers to its network by the ID the create call returned, so the network has to
  // be made first.
  request.virtualNetwork = net->id;
  request.ipAddress = "10.244.1.5";
  auto ep = sim->GetHns().CreateEndpoint(request);
  ASSERT_TRUE(ep) << ep.error();
  auto listed = api.HNSListEndpointRequest();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ipAddress, "10.244.1.5");

  const std::vector<phns::acl::HnsAclPolicy> rules = {
      {.type = "ACL", .protocol = 256, .action = "Allow", .direction = "In", .ruleType = "Switch", .priority = 1000}};
  ASSERT_TRUE(api.ApplyAclPolicies(ep->id, rules));
  auto acls = sim->AclsOf(ep->id);
  ASSERT_TRUE(acls) << acls.error();
  ASSERT_EQ(acls->size(), 1u);
  EXPECT_EQ((*acls)[0], phns::acl::EncodeAclPolicy(rules[0]));
  EXPECT_FALSE(api.ApplyAclPolicies("no-such-endpoint", rules));

  // Armed only after the first features call has succeeded, because the next call of this
  // operation is the one that fails.
  ASSERT_TRUE(sim->FailNext({.operation = phns::kOpSupportedFeatures, .message = "HNS is down"}));
  auto failed = api.GetHNSSupportedFeatures();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("HNS is down"), std::string::npos);
}

}  // namespace
}  // namespace nerova::tovak::dataplane::windows::hns
