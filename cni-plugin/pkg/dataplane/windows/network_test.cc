#include "cni-plugin/pkg/dataplane/windows/network.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/hns/simulator.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::cni_plugin::dataplane::windows {
namespace {

namespace hns = platform::hns;
using ::testing::HasSubstr;

net::IPNet Subnet(std::string_view cidr) {
  auto parsed = net::ParseCIDR(cidr);
  EXPECT_TRUE(parsed) << cidr;
  return parsed ? parsed->net : net::IPNet{};
}

TEST(NetworkNames, NameAndNthAddresses) {
  EXPECT_EQ(CreateNetworkName("net1", Subnet("10.244.1.0/26")), "net1-10-244-1-0");
  EXPECT_EQ(CreateNetworkName("nerova", Subnet("192.168.7.64/26")), "nerova-192-168-7-64");

  struct Case {
    std::string_view subnet;
    int n;
    std::string_view want;  // empty: refused
  };
  const Case cases[] = {
      {"10.244.1.0/26", 1, "10.244.1.1"},
      {"10.244.1.0/26", 2, "10.244.1.2"},
      {"10.244.1.64/26", 2, "10.244.1.66"},
      {"10.244.1.254/31", 1, "10.244.1.255"},
      {"10.244.1.255/32", 1, ""},  // no carry into the third octet
      {"fd00::/64", 1, ""},
  };
  for (const Case& c : cases) {
    auto ip = GetNthIP(Subnet(c.subnet), c.n);
    if (c.want.empty()) {
      EXPECT_FALSE(ip) << c.subnet;
    } else {
      ASSERT_TRUE(ip) << c.subnet << ": " << ip.error();
      EXPECT_EQ(ip->String(), c.want) << c.subnet;
    }
  }
}

class L2Bridge : public ::testing::Test {
 protected:
  hns::Hns& Hns() { return sim_->GetHns(); }
  std::vector<std::string> Bodies(std::string_view op) {
    std::vector<std::string> out;
    auto state = sim_->Snapshot();
    EXPECT_TRUE(state) << state.error();
    if (!state) return out;
    for (const auto& call : state->calls) {
      if (call.operation == op) out.push_back(call.body);
    }
    return out;
  }

  stdx::clock::FakeClock clock_;
  std::unique_ptr<hns::SimulatedHns> sim_ = hns::SimulatedHns::InMemory(clock_);
  platform::log::Entry log_{&platform::log::StandardLogger()};
  net::IPNet subnet_ = Subnet("10.244.1.0/26");
};

TEST_F(L2Bridge, NetworkCreatedThenReusedWhateverItsType) {
  auto net = EnsureNetworkExists(Hns(), "nerova-10-244-1-0", subnet_, log_);
  ASSERT_TRUE(net) << net.error();
  EXPECT_THAT(Bodies(hns::kOpCreateNetwork),
              ::testing::ElementsAre(R"({"Name":"nerova-10-244-1-0","Type":"L2Bridge","Subnets":[{"AddressPrefix":"10.244.1.0/26","GatewayAddress":"10.244.1.1"}]})"));

  // The same prefix and gateway: reused, even when the type has changed.
  ASSERT_TRUE(sim_->Mutate([](hns::SimState& s) {
    for (auto& n : s.networks) n.network.type = "Overlay";
  }));
  auto again = EnsureNetworkExists(Hns(), "nerova-10-244-1-0", subnet_, log_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, net->id);
  EXPECT_EQ(sim_->Count(hns::kOpCreateNetwork), 1);
  EXPECT_EQ(sim_->Count(hns::kOpDeleteNetwork), 0);
}

TEST_F(L2Bridge, NetworkOfAnotherSubnetIsReplaced) {
  auto old = EnsureNetworkExists(Hns(), "nerova", Subnet("10.244.2.0/26"), log_);
  ASSERT_TRUE(old) << old.error();
  auto net = EnsureNetworkExists(Hns(), "nerova", subnet_, log_);
  ASSERT_TRUE(net) << net.error();
  EXPECT_NE(net->id, old->id);
  EXPECT_EQ(sim_->Count(hns::kOpDeleteNetwork), 1);
  EXPECT_EQ(sim_->Count(hns::kOpCreateNetwork), 2);

  ASSERT_TRUE(sim_->FailNext({.operation = hns::kOpCreateNetwork, .message = "refused"}));
  auto failed = EnsureNetworkExists(Hns(), "nerova", Subnet("10.244.3.0/26"), log_);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("refused"));
}

TEST_F(L2Bridge, HostEndpointCreatedReusedReattachedOrReplaced) {
  auto net = EnsureNetworkExists(Hns(), "nerova-10-244-1-0", subnet_, log_);
  ASSERT_TRUE(net) << net.error();

  auto ep = CreateAndAttachHostEP(Hns(), "nerova-10-244-1-0_ep", *net, subnet_, log_);
  ASSERT_TRUE(ep) << ep.error();
  EXPECT_THAT(Bodies(hns::kOpCreateEndpoint),
              ::testing::ElementsAre(fmt::format(R"({{"Name":"nerova-10-244-1-0_ep","VirtualNetwork":"{}","IPAddress":"10.244.1.2"}})", net->id)));
  EXPECT_EQ(sim_->Count(hns::kOpAttachHost), 1);

  // A network ID that differs only in case is the same network: no attach.
  hns::HnsNetwork lower = *net;
  lower.id = stdx::ascii::ToLower(net->id);
  ASSERT_TRUE(CreateAndAttachHostEP(Hns(), "nerova-10-244-1-0_ep", lower, subnet_, log_));
  EXPECT_EQ(sim_->Count(hns::kOpAttachHost), 1);

  // One naming another network is kept and attached again.
  hns::HnsNetwork other = *net;
  other.id = "00000000-0000-0000-0000-000000000001";
  auto kept = CreateAndAttachHostEP(Hns(), "nerova-10-244-1-0_ep", other, subnet_, log_);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->id, ep->id);
  EXPECT_EQ(sim_->Count(hns::kOpAttachHost), 2);

  // One holding another address is replaced.
  auto replaced = CreateAndAttachHostEP(Hns(), "nerova-10-244-1-0_ep", *net, Subnet("10.244.1.64/26"), log_);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_NE(replaced->id, ep->id);
  EXPECT_EQ(replaced->ipAddress, "10.244.1.66");
  EXPECT_EQ(sim_->Count(hns::kOpDeleteEndpoint), 1);
  EXPECT_EQ(sim_->Count(hns::kOpAttachHost), 3);
}

}  // namespace
}  // namespace nerova::cni_plugin::dataplane::windows
