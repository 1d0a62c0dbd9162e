/*
 * Runs the network set-up against the HNS simulator, from name and address arithmetic through
 * network and host endpoint repair to the wait for the management address. The simulator records
 * the calls made to it, so the tests judge reuse or replacement by IDs and by running call counts,
 * which add up over a test and make the order of its steps matter. Waits run on a fake clock:
 * HostSide puts the set-up on a second thread and advances the time from the test's own, and the
 * mutex test advances it from the sleep callback. Elapsed times can therefore be checked closely
 * without real delays.
 */
#include "cni-plugin/pkg/dataplane/windows/network.h"

#include "cni-plugin/pkg/dataplane/windows/dataplane_testing.h"
#include "lib/std/ascii/ascii.h"
#include "platform/hns/simulator.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace nerova::cni_plugin::dataplane::windows {
namespace {

namespace hns = platform::hns;
using ::testing::HasSubstr;

// A text that does not parse is recorded as a failure and yields an empty subnet, so the calling
// test carries on to its own checks.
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
  // The pair around 255 marks the limit: 254 + 1 is the highest sum accepted, 255 + 1 is refused.
  // The IPv6 subnet is refused whatever its last byte.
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

class L2Bridge : public SimulatedHostTest {
 protected:
  hns::Hns& Hns() { return sim_->GetHns(); }
  // Bodies of one operation's calls in the order they were recorded, from a snapshot, so calls
  // made later are not in it.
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

  net::IPNet subnet_ = Subnet("10.244.1.0/26");
};

TEST_F(L2Bridge, NetworkCreatedThenReusedWhateverItsType) {
  auto net = EnsureNetworkExists(Hns(), "nerova-10-244-1-0", subnet_, log_);
  ASSERT_TRUE(net) << net.error();
  // Fixes the exact JSON sent, including that unset fields are left out, and that there was a
  // single creation.
  EXPECT_THAT(Bodies(hns::kOpCreateNetwork),
              ::testing::ElementsAre(R"({"Name":"nerova-10-244-1-0","Type":"L2Bridge","Subnets":[{"AddressPrefix":"10.244.1.0/26","GatewayAddress":"10.244.1.1"}]})"));

  // The same prefix and gateway: reused, even when the type has changed.
  ASSERT_TRUE(sim_->Mutate([](hns::SimState& s) {
    // Changes the type behind the code's back, leaving prefix and gateway alone, the only things
    // the reuse decision looks at.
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
  // The name is the same but the subnet differs, so the network must be a new one and not the old
  // one altered.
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
  // The attach count climbs through this test: 1 for the new endpoint, still 1 after plain reuse,
  // 2 after the attach for a differing network ID, 3 after the replacement.
  EXPECT_EQ(sim_->Count(hns::kOpAttachHost), 1);

  // A network ID that differs only in case is the same network: no attach.
  hns::HnsNetwork lower = *net;
  lower.id = stdx::ascii::ToLower(net->id);
  ASSERT_TRUE(CreateAndAttachHostEP(Hns(), "nerova-10-244-1-0_ep", lower, subnet_, log_));
  EXPECT_EQ(sim_->Count(hns::kOpAttachHost), 1);

  // One naming another network is kept and attached again.
  hns::HnsNetwork other = *net;
  // Only the copy passed in gets another ID; the endpoint in HNS still names the real network, and
  // that mismatch is what triggers the attach.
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

class HostSide : public L2Bridge {
 protected:
  // Runs the set-up on a task of its own while moving the fake clock by a second whenever the
  // set-up waits.
  Result<hns::HnsNetwork> SetUpNetwork(std::string_view name) {
    // The lambda captures by reference, which is sound because done.get() below waits for the task
    // before name and the fixture go out of use.
    auto done = std::async(std::launch::async, [&] { return SetupL2bridgeNetwork(host_, name, subnet_, log_); });
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // Time moves only while the set-up is waiting on a timer. Advancing it at other moments
      // would add seconds that no sleep asked for, and the exact poll counts and durations checked
      // below would no longer hold.
      if (clock_.ArmedTimers() > 0) {
        clock_.Advance(std::chrono::seconds(1));
      } else {
        std::this_thread::yield();
      }
    }
    return done.get();
  }
  // Delays in simulated milliseconds; the tests pass -1 for an address or interface that never
  // shows.
  Result<void> Faults(int64_t managementIpDelayMs, int64_t interfaceDelayMs) {
    return sim_->Mutate([&](hns::SimState& s) {
      s.faults.managementIpDelayMs = managementIpDelayMs;
      s.faults.interfaceDelayMs = interfaceDelayMs;
    });
  }

};

TEST_F(HostSide, ForwardingOnceTheManagementAddressShows) {
  // Polls at 0, 1 and 2 s find no management address, those at 3 and 4 s find the address but no
  // interface, and the one at 5 s finds both: six polls. The look-up in EnsureNetworkExists adds
  // one more to the count checked below.
  ASSERT_TRUE(Faults(2500, 4500));
  auto net = SetUpNetwork("nerova-10-244-1-0");
  ASSERT_TRUE(net) << net.error();
  EXPECT_EQ(net->managementIp, "10.0.0.4");

  auto state = sim_->Snapshot();
  ASSERT_TRUE(state) << state.error();
  auto ifaces = sim_->Host().ListInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error();
  std::vector<std::string> enabled;
  // The simulator keeps interface indexes; they are turned into names here because the names show
  // which interface belongs to the network and which to its host endpoint.
  for (int32_t index : state->forwarding) {
    for (const auto& iface : *ifaces) {
      if (iface.index == index) enabled.push_back(iface.name);
    }
  }
  EXPECT_THAT(enabled, ::testing::ElementsAre("vEthernet (nerova-10-244-1-0)", "vEthernet (nerova-10-244-1-0_ep)"));
  // Polled once at the start and once a second until the interface appeared after 4.5 s.
  EXPECT_EQ(sim_->Count(hns::kOpGetNetworkByName), 1 + 6);

  // A second set-up reuses everything and enables forwarding again.
  ASSERT_TRUE(SetUpNetwork("nerova-10-244-1-0"));
  // Still 1 each after two set-ups, so the second one created neither a network nor an endpoint.
  EXPECT_EQ(sim_->Count(hns::kOpCreateNetwork), 1);
  EXPECT_EQ(sim_->Count(hns::kOpCreateEndpoint), 1);
}

TEST_F(HostSide, GivesUpAfterThirtySeconds) {
  struct Case {
    int64_t managementIpDelayMs, interfaceDelayMs;
    std::string_view want;
  };
  const Case cases[] = {
      {-1, 0, "timed out waiting for interface matching the management IP () of network nerova-10-244-1-0"},
      {0, -1, "timed out waiting for interface matching the management IP (10.0.0.4) of network nerova-10-244-1-0"},
  };
  for (const Case& c : cases) {
    // Both cases use the same network name; without clearing, the second would reuse the network
    // left by the first.
    ASSERT_TRUE(sim_->Mutate([](hns::SimState& s) { s.networks.clear(); s.endpoints.clear(); }));
    ASSERT_TRUE(Faults(c.managementIpDelayMs, c.interfaceDelayMs));
    const auto start = clock_.Monotonic();
    auto net = SetUpNetwork("nerova-10-244-1-0");
    ASSERT_FALSE(net);
    EXPECT_EQ(net.error().Message(), c.want);
    // The limit is "more than 30 s" and polls come a second apart, so the poll at 30 s still goes
    // on and the one at 31 s gives up.
    EXPECT_EQ(clock_.Monotonic() - start, std::chrono::seconds(31));
  }
}

TEST_F(HostSide, InterfaceLookUps) {
  ASSERT_TRUE(sim_->Mutate([](hns::SimState& s) {
    s.interfaces.push_back({hns::HostInterface{.index = 3, .name = "Ethernet", .hardwareAddr = "0e:2a:0a:f4:01:05"},
                            {hns::IfAddr{"10.0.0.4", 24}}, ""});
    // Listed without trouble, but reading its addresses fails with "device gone". Its place
    // between the two good interfaces lets the test tell skipping from stopping.
    s.interfaces.push_back({hns::HostInterface{.index = 4, .name = "Broken", .hardwareAddr = ""}, {}, "device gone"});
    s.interfaces.push_back({hns::HostInterface{.index = 5, .name = "Later", .hardwareAddr = "0e:2a:0a:f4:01:06"},
                            {hns::IfAddr{"192.168.5.9", 16}}, ""});
  }));
  EXPECT_EQ(GetMacAddr(sim_->Host(), "10.0.0.4"), "0e:2a:0a:f4:01:05");
  EXPECT_EQ(GetMacAddr(sim_->Host(), "192.168.5.9"), "0e:2a:0a:f4:01:06");  // past the broken one
  EXPECT_EQ(GetMacAddr(sim_->Host(), "10.0.0.5"), "");

  auto found = LookupManagementIface(sim_->Host(), net::MustParseIP("10.0.0.77"), log_);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->name, "Ethernet");
  // The broken interface stops the walk before the later one is looked at.
  auto stopped = LookupManagementIface(sim_->Host(), net::MustParseIP("192.168.1.1"), log_);
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().Message(), HasSubstr("device gone"));
}

TEST(CniNetworkMutex, ExcludesAndTimesOutOnTheClock) {
  tests::TempDir dir;
  stdx::clock::FakeClock clock;
  // The callback stands in for sleeping: each wait between tries moves the fake clock by that
  // much, so the 90 s pass at once and on this one thread.
  auto mutexes = platform::windows::SimulatedNamedMutexes::Open(
      dir.Path().string(), clock, [&](std::chrono::nanoseconds d) { clock.Advance(d); });
  ASSERT_TRUE(mutexes) << mutexes.error();
  platform::log::Entry log{&platform::log::StandardLogger()};

  auto held = AcquireLock(**mutexes, log);
  ASSERT_TRUE(held) << held.error();
  const auto start = clock.Now();
  auto second = AcquireLock(**mutexes, log);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::As<platform::windows::MutexTimeoutError>(second.error()));
  EXPECT_GE(clock.Now() - start, std::chrono::seconds(90));
  // The margin of 100 ms leaves room for the 50 ms between tries, as the last one may fall a
  // little after the 90 s.
  EXPECT_LT(clock.Now() - start, std::chrono::seconds(90) + std::chrono::milliseconds(100));

  (*held)->Release();
  // Succeeds only if the release freed the mutex and the attempt that timed out left no claim
  // behind.
  EXPECT_TRUE(AcquireLock(**mutexes, log));
}

}  // namespace
}  // namespace nerova::cni_plugin::dataplane::windows
