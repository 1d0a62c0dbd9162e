/*
 * Runs the VXLAN set-up and the DR MAC lookup against a simulated HNS and checks the requests
 * sent, the reuse rules, the timeouts and the error texts. The tests steer the simulator by
 * changing its state or injecting failures, call the set-up through SetUpOverlay, then read back
 * call counts and bodies. Simulator state persists within a test, so loops over cases clear what
 * the previous case left. Durations are measured on the fixture's clock, which allows exact
 * comparisons.
 */
#include "cni-plugin/pkg/dataplane/windows/vxlan.h"

#include "cni-plugin/pkg/dataplane/windows/dataplane_testing.h"
#include "platform/hns/simulator.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace nerova::cni_plugin::dataplane::windows {
namespace {

namespace hns = platform::hns;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kName = "nerova-10-244-1-0";

class Vxlan : public SimulatedHostTest {
 protected:
  // Goes through Drive because creating a network sleeps between polls. The subnet must be valid,
  // as the parse result is used unchecked.
  Result<hns::HnsNetwork> SetUpOverlay(uint64_t vni, std::string_view subnet = "10.244.1.0/26") {
    net::IPNet sn = net::ParseCIDR(subnet)->net;
    return Drive([&] { return SetupVxlanNetwork(host_, kName, sn, vni, log_); });
  }
  // Bodies come back in the order of the call log. A failed snapshot marks the test as failed but
  // still returns an empty list, so the caller goes on.
  std::vector<std::string> Bodies(std::string_view op) {
    std::vector<std::string> out;
    auto state = sim_->Snapshot();
    EXPECT_TRUE(state) << state.error();
    if (state) {
      for (const auto& call : state->calls) {
        if (call.operation == op) out.push_back(call.body);
      }
    }
    return out;
  }

};

// A row with an empty vsid must be refused, which covers both ends of the range 1 to 4095; 0 must
// give the same request as 4096.
TEST_F(Vxlan, RequestsAndVniRange) {
  struct Case {
    uint64_t vni;
    std::string_view vsid;  // empty: refused before HNS is asked
  };
  const Case cases[] = {{0, "4096"}, {4095, ""}, {1, ""}, {4096, "4096"}, {5000, "5000"}};
  for (const Case& c : cases) {
    // Without this the 4096 row would find the network made for 0 and send no create request, and
    // the counts below would add up over the rows.
    ASSERT_TRUE(sim_->Mutate([](hns::SimState& s) {
      s.networks.clear();
      s.endpoints.clear();
      s.calls.clear();
      s.counters.clear();
    }));
    auto net = SetUpOverlay(c.vni);
    if (c.vsid.empty()) {
      ASSERT_FALSE(net) << c.vni;
      EXPECT_EQ(net.error().Message(), "Windows does not support VXLANVNI < 4096");
      // Shows that the refusal comes before the first lookup, not merely before the create.
      EXPECT_EQ(sim_->Count(hns::kOpGetNetworkByName), 0);
      continue;
    }
    ASSERT_TRUE(net) << c.vni << ": " << net.error();
    // Compares the whole body as text, so member order matters. Doubled braces are literal ones
    // for fmt.
    EXPECT_THAT(Bodies(hns::kOpCreateNetwork),
                ElementsAre(fmt::format(R"({{"Name":"{}","Type":"Overlay","Subnets":[{{"AddressPrefix":"10.244.1.0/26","GatewayAddress":"10.244.1.1","Policies":[{{"Type":"VSID","VSID":{}}}]}}]}})",
                                        kName, c.vsid)));
    // The expected MAC is derived the same way the set-up derives it. The format below allows for
    // an empty one, and the check after it makes sure the simulated host really has one.
    std::string mac = GetMacAddr(sim_->Host(), net->managementIp);
    EXPECT_THAT(Bodies(hns::kOpCreateEndpoint),
                ElementsAre(fmt::format(R"({{"Name":"{}_ep","VirtualNetwork":"{}","Policies":[{{"Type":"PA","PA":"{}"}}],{}"IPAddress":"10.244.1.2","IsRemoteEndpoint":true}})",
                                        kName, net->id, net->managementIp,
                                        mac.empty() ? "" : fmt::format(R"("MacAddress":"{}",)", mac))));
    EXPECT_FALSE(mac.empty());
    EXPECT_EQ(sim_->Count(hns::kOpAttachHost), 0);
    EXPECT_EQ(sim_->Count(hns::kOpHcnAddNetworkPolicy), 1);
  }
}

// Counts run on through the whole test, so each expected number includes the earlier set-ups.
TEST_F(Vxlan, ReusedOrRecreated) {
  auto net = SetUpOverlay(4096);
  ASSERT_TRUE(net) << net.error();
  // Everything matches: nothing is created again and the HostRoute is not added twice.
  auto again = SetUpOverlay(4096);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, net->id);
  EXPECT_EQ(sim_->Count(hns::kOpCreateNetwork), 1);
  EXPECT_EQ(sim_->Count(hns::kOpCreateEndpoint), 1);
  EXPECT_EQ(sim_->Count(hns::kOpHcnAddNetworkPolicy), 1);

  // A host endpoint naming an old provider address is re-created.
  ASSERT_TRUE(sim_->Mutate([](hns::SimState& s) {
    for (auto& e : s.endpoints) {
      if (e.endpoint.name == std::string(kName) + "_ep") {
        e.endpoint.policies = std::vector<stdx::json::RawJson>{{R"({"Type":"PA","PA":"10.0.0.99"})"}};
      }
    }
  }));
  ASSERT_TRUE(SetUpOverlay(4096));
  EXPECT_EQ(sim_->Count(hns::kOpDeleteEndpoint), 1);
  EXPECT_EQ(sim_->Count(hns::kOpCreateEndpoint), 2);

  // A network of that name whose type is not exactly "Overlay" is re-created.
  ASSERT_TRUE(sim_->Mutate([](hns::SimState& s) {
    // Differs from "Overlay" in case alone, which pins the comparison as case-sensitive.
    for (auto& n : s.networks) n.network.type = "overlay";
  }));
  auto recreated = SetUpOverlay(4096);
  ASSERT_TRUE(recreated) << recreated.error();
  // A new ID proves that a fresh network was returned and not the old one.
  EXPECT_NE(recreated->id, net->id);
  EXPECT_EQ(sim_->Count(hns::kOpDeleteNetwork), 1);
}

// The set-up must succeed although the policy was refused, and the count of one shows that it was
// tried and not repeated.
TEST_F(Vxlan, HostRouteFailureIsOnlyLogged) {
  ASSERT_TRUE(sim_->FailNext({.operation = hns::kOpHcnAddNetworkPolicy, .message = "policy refused"}));
  auto net = SetUpOverlay(4096);
  ASSERT_TRUE(net) << net.error();
  EXPECT_EQ(sim_->Count(hns::kOpHcnAddNetworkPolicy), 1);
}

// Covers the ways a wait runs out: the address stays empty, each read fails, or the interface does
// not appear. A delay of -1 stands for something that does not come.
TEST_F(Vxlan, FiveSecondWaits) {
  struct Case {
    int64_t managementIpDelayMs, interfaceDelayMs;
    bool failReads;
    std::string want;
    std::chrono::milliseconds waited;
  };
  const std::string name(kName);
  const Case cases[] = {
      {-1, 0, false, "timeout, failed to get management IP from HNSNetwork " + name, 5s},
      {0, 0, true, "timeout, failed to get management IP from HNSNetwork " + name + ": read refused", 5s},
      // The address shows at the first check, after 500 ms; the interface wait then takes 5 s.
      {0, -1, false,
       "timeout, failed to get net interface for HNSNetwork " + name +
           " (10.0.0.4): couldn't find an interface matching management IP 10.0.0.4",
       5500ms},
  };
  for (const Case& c : cases) {
    // A leftover network could be reused, which would skip the waits. The faults are reset as
    // well, because the third row needs reads that succeed again after the second row's refusals.
    ASSERT_TRUE(sim_->Mutate([&](hns::SimState& s) {
      s.networks.clear();
      s.faults = {};
      s.faults.managementIpDelayMs = c.managementIpDelayMs;
      s.faults.interfaceDelayMs = c.interfaceDelayMs;
    }));
    if (c.failReads) {
      // Set after the state is reset, so that the reset cannot undo it. The refusal is expected at
      // the end of the message, as the wait keeps its last read error.
      ASSERT_TRUE(sim_->FailAlways({.operation = hns::kOpGetNetwork, .message = "read refused"}));
    }
    const auto start = clock_.Monotonic();
    auto net = SetUpOverlay(4096);
    ASSERT_FALSE(net);
    EXPECT_EQ(net.error().Message(), c.want);
    // Exact, since checks fall on 500 ms steps: 5 s is the tenth check, and 5500 ms is one step
    // for the address plus ten for the interface.
    EXPECT_EQ(clock_.Monotonic() - start, c.waited);
  }
}

TEST_F(Vxlan, DistributedRouterMac) {
  auto net = SetUpOverlay(4096);
  ASSERT_TRUE(net) << net.error();
  auto mac = GetDRMACAddr(host_, kName, log_);
  ASSERT_TRUE(mac) << mac.error();
  auto v2 = sim_->GetHcn().GetNetworkByName(kName);
  ASSERT_TRUE(v2);
  std::string dashed = mac->String();
  // The policy holds the MAC in upper case with dashes, while String() gives colons: 0a:1b becomes
  // 0A-1B. The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : dashed) ch = ch == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  int drMacs = 0;
  for (const auto& p : v2->policies) {
    if (p.type != hns::kDrMacAddress) continue;
    ++drMacs;
    EXPECT_THAT(p.settings.text, HasSubstr(dashed));
  }
  EXPECT_EQ(drMacs, 1);

  struct Case {
    std::string_view providerSettings;  // empty: no ProviderAddress policy
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"ProviderAddress":"10.0.0.99"})", "Could not find remote DR MAC for Management IP 10.0.0.4"},
      {"", "Cannot find network with Management IP 10.0.0.4"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sim_->Mutate([&](hns::SimState& s) {
      for (auto& n : s.networks) {
        // Removes the policy left by the set-up or the previous row, so at most the row's own
        // remains. The DR MAC policy stays, which shows that the provider address alone causes the
        // refusal.
        std::erase_if(n.hcnPolicies, [](const auto& p) { return p.type == hns::kProviderAddress; });
        if (!c.providerSettings.empty()) {
          n.hcnPolicies.push_back({std::string(hns::kProviderAddress), std::string(c.providerSettings)});
        }
      }
    }));
    auto refused = GetDRMACAddr(host_, kName, log_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace nerova::cni_plugin::dataplane::windows
