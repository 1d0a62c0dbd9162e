// ADD and DEL of generic workloads in process: what they store in etcd, in IPAM and in the
// simulated HNS, what they print, and what they undo when a step fails.
#include "cni-plugin/pkg/plugin/generic_testing.h"

#include "api/profile.h"
#include "platform/hns/acl/evaluator.h"
#include "platform/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::cni_plugin::plugin::testing {
namespace {

namespace acl = platform::hns::acl;
namespace log = platform::log;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A TCP connection from elsewhere into the endpoint's address.
acl::Verdict Inbound(hns::SimulatedHns& sim, const hns::SimEndpoint& endpoint) {
  acl::Packet packet{.direction = acl::Direction::kIn,
                     .protocol = acl::kProtocolTcp,
                     .localAddress = *acl::Ipv4Address::Parse(endpoint.endpoint.ipAddress),
                     .remoteAddress = *acl::Ipv4Address::Parse("10.66.2.9"),
                     .localPort = 80,
                     .remotePort = 40000};
  Result<acl::Verdict> v = sim.Verdict(endpoint.endpoint.id, packet);
  EXPECT_TRUE(v) << v.error();
  return v.value_or(acl::Verdict{});
}

// ADD stores the endpoint, the handle's address and the HNS endpoint (denying by default),
// creates the network's profile, and prints a result without gateway whose interfaces are the
// host's and the container's; DEL removes all three, and a second DEL still succeeds.
TEST_F(Generic, AddThenDelOfAGenericWorkload) {
  Request r;
  r.containerID = "0123456789abcdefghij";  // 20 characters: the host side takes 11 of them
  NEROVA_ASSERT_OK_AND_ASSIGN(cni::ResultCurrent result, Add(r));
  ASSERT_EQ(result.ips.size(), 1u);
  const std::string ip = AddressOf(result.ips[0].address);
  EXPECT_TRUE(ip.starts_with("10.65.")) << ip;
  EXPECT_EQ(result.ips[0].gateway, "") << "no gateway is printed";
  EXPECT_EQ(result.ips[0].interfaceIndex, 1);
  ASSERT_EQ(result.interfaces.size(), 2u);
  EXPECT_EQ(result.interfaces[0].name, "nevo0123456789a");
  EXPECT_EQ(result.interfaces[0].name.size(), 15u);
  EXPECT_EQ(result.interfaces[1].name, "eth0");
  EXPECT_EQ(result.interfaces[1].sandbox, "/var/run/netns/c1");
  EXPECT_FALSE(result.interfaces[1].mac.empty());

  EXPECT_THAT(Handles(), ElementsAre("net1.0123456789abcdefghij"));
  EXPECT_THAT(AddressesOf("net1.0123456789abcdefghij"), ElementsAre(ip));
  const std::optional<WorkloadEndpoint> wep = Stored(WepName(r));
  ASSERT_TRUE(wep);
  EXPECT_EQ(wep->typeMeta.kind, "WorkloadEndpoint");
  EXPECT_EQ(wep->spec.orchestrator, "cni");
  EXPECT_EQ(wep->spec.node, "node1");
  EXPECT_EQ(wep->spec.containerID, r.containerID);
  EXPECT_EQ(wep->spec.endpoint, "eth0");
  EXPECT_EQ(wep->spec.ipNetworks, std::vector<std::string>{ip + "/32"});
  EXPECT_EQ(wep->spec.profiles, std::vector<std::string>{"net1"});
  EXPECT_EQ(wep->spec.interfaceName, "nevo0123456789a");
  EXPECT_EQ(wep->spec.mac, result.interfaces[1].mac);

  const std::vector<std::string> holding = HnsEndpointsHolding(ip);
  ASSERT_EQ(holding.size(), 1u);
  for (const hns::SimEndpoint& e : HnsEndpoints()) {
    if (e.endpoint.ipAddress == ip) {
      const acl::Verdict inbound = Inbound(*sim_, e);
      EXPECT_FALSE(inbound.Allowed()) << inbound.Describe();
    }
  }

  const std::optional<api::Profile> profile = StoredProfile("net1");
  ASSERT_TRUE(profile);
  ASSERT_TRUE(profile->spec.ingress && profile->spec.ingress->size() == 1u);
  EXPECT_EQ((*profile->spec.ingress)[0].action, "Allow");
  EXPECT_EQ((*profile->spec.ingress)[0].source.selector, "has(net1)");
  ASSERT_TRUE(profile->spec.egress && profile->spec.egress->size() == 1u);
  EXPECT_EQ((*profile->spec.egress)[0].action, "Allow");
  EXPECT_EQ((*profile->spec.egress)[0].source.selector, "");
  ASSERT_TRUE(profile->spec.labelsToApply);
  EXPECT_EQ(profile->spec.labelsToApply->at("net1"), "");

  ASSERT_OK(Del(r));
  EXPECT_TRUE(Handles().empty());
  EXPECT_FALSE(Stored(WepName(r)));
  EXPECT_TRUE(HnsEndpointsHolding(ip).empty());
  EXPECT_TRUE(StoredProfile("net1")) << "the profile outlives its endpoints";

  // The endpoint is gone: DEL still releases and cleans up, and succeeds.
  ASSERT_OK(Del(r));
  EXPECT_TRUE(logs_.Logged(log::Level::kInfo, "Endpoint object does not exist, no need to clean up."));
  EXPECT_THAT(ipam_->Commands(), ElementsAre("ADD", "DEL", "DEL"));
}

}  // namespace
}  // namespace nerova::cni_plugin::plugin::testing
