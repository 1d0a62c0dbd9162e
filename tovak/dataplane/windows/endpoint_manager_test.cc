#include "tovak/dataplane/windows/endpoint_manager.h"

#include "lib/std/clock/fake_clock.h"
#include "platform/hns/acl/evaluator.h"
#include "tests/support/log_capture.h"
#include "tovak/dataplane/windows/ipsets/ipsets.h"
#include "tovak/dataplane/windows/policysets/policy_sets.h"
#include "tovak/dataplane/windows/win_dataplane_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::dataplane::windows {
namespace {

using namespace std::chrono_literals;
using platform::hns::HnsFault;
using platform::hns::acl::Direction;
using platform::hns::acl::Ipv4Address;
using platform::hns::acl::Packet;
using Addrs = std::vector<std::string>;
using testing::PolicyId;
using testing::TierSpec;
namespace log = platform::log;

Packet TcpIn(std::string_view from, std::string_view to, uint16_t port) {
  return Packet{.direction = Direction::kIn,
                .protocol = 6,
                .localAddress = *Ipv4Address::Parse(to),
                .remoteAddress = *Ipv4Address::Parse(from),
                .localPort = port,
                .remotePort = 40000};
}

// The manager with the two managers that come before it in the driver, over a simulated node.
class EndpointManagerTest : public ::testing::Test {
 protected:
  EndpointManagerTest() { Build(); }

  void Build() {
    mgr_.reset();
    api_ = std::make_unique<hns::API>(node_.sim->GetHns());
    sets_ = policysets::NewPolicySets(*api_, {&ipSets_}, node_.rules);
    policies_ = std::make_unique<PolicyManager>(*sets_);
    mgr_ = std::make_unique<EndpointManager>(*api_, *sets_, node_.sim->Host(), node_.env, clock_);
    ipSets_.SetCallback([this](std::string_view id) { mgr_->OnIPSetsUpdate(id); });
  }

  void Send(const calc::Event& event) {
    IPSetsManagerAdapter ipSets(*ipSetsManager_);
    testing::Deliver(ipSets, event);
    testing::Deliver(*policies_, event);
    testing::Deliver(*mgr_, event);
  }

  bool Allowed(const std::string& endpointId, const Packet& p) {
    auto verdict = node_.sim->Verdict(endpointId, p);
    EXPECT_TRUE(verdict) << verdict.error();
    return verdict && verdict->Allowed();
  }

  stdx::clock::FakeClock clock_;
  testing::SimNode node_{clock_};
  ipsets::IPVersionConfig v4_{.family = tovak::ipsets::IPFamily("inet")};
  ipsets::IPSets ipSets_{v4_};
  std::unique_ptr<dataplane::ipsets::IPSetsManager> ipSetsManager_ =
      dataplane::ipsets::NewIPSetsManager("ipv4", &ipSets_, 1 << 30);
  std::unique_ptr<hns::API> api_;
  std::unique_ptr<policysets::PolicySets> sets_;
  std::unique_ptr<PolicyManager> policies_;
  std::unique_ptr<EndpointManager> mgr_;
};

// The list is the host rule, the ingress tiers, the egress tiers; HNS then lets the host and the
// allowed source in, blocks the rest; a pass that computes the same list sends nothing.
TEST_F(EndpointManagerTest, AppliesTheEndpointsRulesOnceUntilTheyChange) {
  const std::string ep = node_.AddPod("web", "10.244.1.5");
  EXPECT_EQ(mgr_->HostAddresses(), (Addrs{"10.0.0.4/32"}));
  Send(testing::PolicyUpdate(PolicyId("allow-db"), {testing::AllowRule("10.244.2.0/24", 80)}));
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}, {TierSpec{.ingress = {PolicyId("allow-db")}}}));
  node_.ForgetCalls();
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  EXPECT_EQ(node_.Applies(), 1);
  EXPECT_EQ(node_.Listings(), 1);
  const std::vector<std::string> ids = node_.RuleIds(ep);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), "allow-host-to-endpoint");
  EXPECT_TRUE(Allowed(ep, TcpIn("10.0.0.4", "10.244.1.5", 22)));
  EXPECT_TRUE(Allowed(ep, TcpIn("10.244.2.7", "10.244.1.5", 80)));
  EXPECT_FALSE(Allowed(ep, TcpIn("10.244.2.7", "10.244.1.5", 81)));
  EXPECT_FALSE(Allowed(ep, TcpIn("10.244.3.7", "10.244.1.5", 80)));

  // The same endpoint again, and a policy update that converts to the same rules.
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}, {TierSpec{.ingress = {PolicyId("allow-db")}}}));
  Send(testing::PolicyUpdate(PolicyId("allow-db"), {testing::AllowRule("10.244.2.0/24", 80)}));
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  EXPECT_EQ(node_.Applies(), 1);
  // Nothing pending: no listing either.
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  EXPECT_EQ(node_.Listings(), 2);

  // Removal forgets the endpoint without a call; a new update applies again.
  Send(testing::WepRemove("web"));
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  EXPECT_EQ(node_.Applies(), 1);
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}, {TierSpec{.ingress = {PolicyId("allow-db")}}}));
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  EXPECT_EQ(node_.Applies(), 2);
}

// An endpoint HNS made anew for the same workload (same address) gets the list even though the
// list itself did not change: skipped, the new endpoint would keep the CNI's default deny.
TEST_F(EndpointManagerTest, AnEqualListIsSentToANewHnsEndpoint) {
  const std::string first = node_.AddPod("web", "10.244.1.5");
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}));
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  ASSERT_TRUE(node_.sim->GetHns().DeleteEndpoint(first));
  const std::string second = node_.AddPod("web", "10.244.1.5");
  EXPECT_FALSE(Allowed(second, TcpIn("10.0.0.4", "10.244.1.5", 22)));
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}));
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  EXPECT_TRUE(Allowed(second, TcpIn("10.0.0.4", "10.244.1.5", 22)));
}

// What the HNS endpoint listing shows, and how the manager copes. Each case seeds the node, sends
// the workload "web" at 10.244.1.5 and runs passes.
struct KnobCase {
  std::string name;
  std::function<void(testing::SimNode&)> seed;
  // Outcome of each pass (true: succeeded).
  std::vector<bool> passes;
  // Whether the endpoint that holds "want" ends with the manager's rules ("" for none expected).
  std::string want;
};

TEST_F(EndpointManagerTest, ListingKnobs) {
  const std::vector<KnobCase> cases = {
      {"hidden for three listings, applied once seen",
       [](testing::SimNode& n) {
         ASSERT_TRUE(n.sim->Mutate([](platform::hns::SimState& s) { s.faults.hideNewEndpointsForListings = 3; }));
         n.AddPod("web", "10.244.1.5");
       },
       // A pass lists once, and once more on a miss: the second pass's second listing shows it.
       {false, true},
       "web"},
      {"a later endpoint with the same address wins",
       [](testing::SimNode& n) {
         n.AddPod("old", "10.244.1.5");
         n.AddPod("web", "10.244.1.5");
       },
       {true},
       "web"},
      {"a remote endpoint is never ours",
       [](testing::SimNode& n) { n.AddPod("web", "10.244.1.5", "", true, true); },
       {false, false},
       ""},
      {"an endpoint of another network is never ours",
       [](testing::SimNode& n) {
         const std::string other = n.AddNetwork("ext-l2bridge", "L2Bridge");
         n.AddPod("web", "10.244.1.5", other);
       },
       {false},
       ""},
      {"a stale endpoint is never cached",
       [](testing::SimNode& n) { n.AddPod("web", "10.244.1.5", "", false); },
       {false},
       ""},
  };
  for (const KnobCase& c : cases) {
    SCOPED_TRACE(c.name);
    stdx::clock::FakeClock clock;
    testing::SimNode node(clock);
    c.seed(node);
    hns::API api(node.sim->GetHns());
    ipsets::IPSets sets4(v4_);
    auto sets = policysets::NewPolicySets(api, {&sets4}, node.rules);
    EndpointManager mgr(api, *sets, node.sim->Host(), node.env, clock);
    testing::Deliver(mgr, testing::WepUpdate("web", {"10.244.1.5/32"}));
    for (size_t i = 0; i < c.passes.size(); ++i) {
      auto pass = mgr.CompleteDeferredWork();
      EXPECT_EQ(static_cast<bool>(pass), c.passes[i]) << "pass " << i;
      if (!pass) {
        EXPECT_EQ(pass.error().Message(), "endpoint could not be found");
      }
    }
    auto state = node.sim->Snapshot();
    ASSERT_TRUE(state);
    for (const auto& ep : state->endpoints) {
      const std::vector<std::string> ids = node.RuleIds(ep.endpoint.id);
      const bool ours = !ids.empty() && ids.front() == "allow-host-to-endpoint";
      EXPECT_EQ(ours, ep.endpoint.name == c.want) << ep.endpoint.name;
    }
  }
}

// A failed listing keeps the cache: the endpoint found before is still resolved.
TEST_F(EndpointManagerTest, AFailedListingKeepsTheCache) {
  const std::string ep = node_.AddPod("web", "10.244.1.5");
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}));
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  ASSERT_TRUE(node_.sim->FailAlways(HnsFault{.operation = platform::hns::kOpListEndpoints, .message = "HNS down"}));
  Send(testing::PolicyUpdate(PolicyId("p"), {testing::AllowRule()}));
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}, {TierSpec{.ingress = {PolicyId("p")}}}));
  tests::LogCapture logs;
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  EXPECT_EQ(logs.Count(log::Level::kInfo, "Failed to obtain HNS endpoints: HNS down"), 1u);
  EXPECT_TRUE(Allowed(ep, TcpIn("10.244.9.9", "10.244.1.5", 5000)));
}

// A changed host address list re-applies every endpoint with the new host rule; an unchanged
// one changes nothing.
TEST_F(EndpointManagerTest, HostAddressChangeReappliesAll) {
  const std::string a = node_.AddPod("a", "10.244.1.5");
  const std::string b = node_.AddPod("b", "10.244.1.6");
  Send(testing::WepUpdate("a", {"10.244.1.5/32"}));
  Send(testing::WepUpdate("b", {"10.244.1.6/32"}));
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  node_.ForgetCalls();
  mgr_->OnHostAddrsUpdate({"10.0.0.4/32"});
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  EXPECT_EQ(node_.Applies(), 0);
  EXPECT_FALSE(Allowed(a, TcpIn("192.168.7.1", "10.244.1.5", 22)));
  mgr_->OnHostAddrsUpdate({"192.168.7.1/32", "10.0.0.4/32"});
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  EXPECT_EQ(node_.Applies(), 2);
  EXPECT_EQ(mgr_->HostAddresses(), (Addrs{"10.0.0.4/32", "192.168.7.1/32"}));
  EXPECT_TRUE(Allowed(a, TcpIn("192.168.7.1", "10.244.1.5", 22)));
  EXPECT_TRUE(Allowed(b, TcpIn("192.168.7.1", "10.244.1.6", 22)));
}

// Staged policies never change enforcement: they are left out of their tier, a tier of staged
// policies only has none (so the profiles apply), and an update of one marks nothing.
TEST_F(EndpointManagerTest, StagedPoliciesNeverCount) {
  const std::string ep = node_.AddPod("web", "10.244.1.5");
  const testing::PolicyRef staged = PolicyId("s", "ns", "StagedNetworkPolicy");
  const testing::PolicyRef deny = PolicyId("deny-8080", "ns", "NetworkPolicy");
  const testing::PolicyRef allow = PolicyId("allow-all", "ns", "NetworkPolicy");
  Send(testing::PolicyUpdate(deny, {testing::AllowRule("", 8080, "deny")}));
  Send(testing::PolicyUpdate(allow, {testing::AllowRule()}));
  Send(testing::ProfileUpdate("kns.ns", {testing::AllowRule("", 9000)}));
  // The staged policy stands first: passed on, it would cut the tier short before both.
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}, {TierSpec{.ingress = {staged, deny, allow}}}, {"kns.ns"}));
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  EXPECT_FALSE(Allowed(ep, TcpIn("10.244.2.2", "10.244.1.5", 8080)));
  EXPECT_TRUE(Allowed(ep, TcpIn("10.244.2.2", "10.244.1.5", 8081)));

  // Only staged policies in the default tier: the profile decides.
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}, {TierSpec{.ingress = {staged}}}, {"kns.ns"}));
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  EXPECT_TRUE(Allowed(ep, TcpIn("10.244.2.2", "10.244.1.5", 9000)));
  EXPECT_FALSE(Allowed(ep, TcpIn("10.244.2.2", "10.244.1.5", 8081)));

  node_.ForgetCalls();
  Send(testing::PolicyUpdate(staged, {testing::AllowRule("", 1)}));
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  EXPECT_EQ(node_.Listings(), 0);
}

// A change of a policy of any tier (here the third), of a profile or of an IP set marks exactly
// the endpoints whose lists use it; same-named policies of two namespaces are apart.
TEST_F(EndpointManagerTest, MarksEveryEndpointUsingAChangedSet) {
  node_.AddPod("a", "10.244.1.5");
  node_.AddPod("b", "10.244.1.6");
  const testing::PolicyRef passA = PolicyId("pass", "", "GlobalNetworkPolicy");
  const testing::PolicyRef webA = PolicyId("web", "ns-a", "NetworkPolicy");
  const testing::PolicyRef webB = PolicyId("web", "ns-b", "NetworkPolicy");
  Send(testing::IPSet("s:db", {"10.244.2.0/24"}));
  testing::RuleSpec fromSet = testing::AllowRule();
  fromSet.srcIpSet = "s:db";
  Send(testing::PolicyUpdate(passA, {testing::AllowRule("", 0, "pass")}));
  Send(testing::PolicyUpdate(webA, {fromSet}));
  Send(testing::PolicyUpdate(webB, {testing::AllowRule("10.9.9.9/32")}));
  const auto tiersOf = [&](const testing::PolicyRef& third) {
    return std::vector<TierSpec>{{.name = "t1", .ingress = {passA}, .defaultAction = "Pass"},
                                 {.name = "t2", .ingress = {passA}, .defaultAction = "Pass"},
                                 {.name = "default", .ingress = {third}}};
  };
  Send(testing::WepUpdate("a", {"10.244.1.5/32"}, tiersOf(webA)));
  Send(testing::WepUpdate("b", {"10.244.1.6/32"}, tiersOf(webB)));
  ASSERT_TRUE(mgr_->CompleteDeferredWork());

  const auto appliedTo = [&](const auto& change) {
    node_.ForgetCalls();
    tests::LogCapture logs;
    Send(change);
    EXPECT_TRUE(mgr_->CompleteDeferredWork());
    std::vector<std::string> marked;
    for (const auto& line : logs.LinesAt(log::Level::kInfo)) {
      if (line.message == "Applying endpoint rules")
        marked.push_back(line.fields);
    }
    return marked.size();
  };
  EXPECT_EQ(appliedTo(testing::PolicyUpdate(webA, {fromSet, testing::AllowRule("", 443)})), 1u);
  EXPECT_EQ(appliedTo(testing::IPSetDelta("s:db", {"10.244.3.0/24"})), 1u);
  EXPECT_EQ(appliedTo(testing::PolicyUpdate(passA, {testing::AllowRule("10.1.0.0/16", 0, "pass")})), 2u);
}

// Each pass starts at another pending endpoint, so one HNS always refuses cannot keep the
// others from being applied.
TEST_F(EndpointManagerTest, ARefusedEndpointDoesNotStarveTheOthers) {
  const std::string a = node_.AddPod("a", "10.244.1.5");
  const std::string b = node_.AddPod("b", "10.244.1.6");
  ASSERT_TRUE(node_.sim->FailAlways(
      HnsFault{.operation = platform::hns::kOpApplyAclPolicies, .object = a, .message = "refused"}));
  Send(testing::WepUpdate("a", {"10.244.1.5/32"}));
  Send(testing::WepUpdate("b", {"10.244.1.6/32"}));
  for (int i = 0; i < 2; ++i) {
    auto pass = mgr_->CompleteDeferredWork();
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().Message(), "endpoint update failed");
  }
  EXPECT_TRUE(Allowed(b, TcpIn("10.0.0.4", "10.244.1.6", 22)));
  EXPECT_FALSE(Allowed(a, TcpIn("10.0.0.4", "10.244.1.5", 22)));
}

// A list whose numbering would pass 65535 is never sent: the endpoint keeps its rules, stays
// pending and the pass fails; a list that fits later is applied.
TEST_F(EndpointManagerTest, AListPastThePriorityRangeKeepsTheEarlierRules) {
  const std::string ep = node_.AddPod("web", "10.244.1.5");
  const testing::PolicyRef p = PolicyId("p");
  Send(testing::PolicyUpdate(p, {testing::AllowRule("", 80)}));
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}, {TierSpec{.ingress = {p}}}));
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  std::vector<testing::RuleSpec> rules;
  for (int i = 0; i < 65000; ++i) {
    rules.push_back(testing::AllowRule("", 1 + i % 60000, i % 2 == 0 ? "allow" : "deny"));
  }
  Send(testing::PolicyUpdate(p, rules));
  node_.ForgetCalls();
  tests::LogCapture logs;
  auto pass = mgr_->CompleteDeferredWork();
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().Message(), "endpoint could not be found");
  EXPECT_EQ(node_.Applies(), 0);
  EXPECT_TRUE(Allowed(ep, TcpIn("10.244.2.2", "10.244.1.5", 80)));
  EXPECT_FALSE(mgr_->CompleteDeferredWork());  // still pending
  Send(testing::PolicyUpdate(p, {testing::AllowRule("", 81)}));
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  EXPECT_TRUE(Allowed(ep, TcpIn("10.244.2.2", "10.244.1.5", 81)));
  EXPECT_FALSE(Allowed(ep, TcpIn("10.244.2.2", "10.244.1.5", 80)));
}

// Every refresh the manager makes is forced; an unforced one lists only when the cache is 600 s
// old.
TEST_F(EndpointManagerTest, AnUnforcedRefreshWaitsTenMinutes) {
  ASSERT_TRUE(mgr_->RefreshHnsEndpointCache(false));
  node_.ForgetCalls();
  ASSERT_TRUE(mgr_->RefreshHnsEndpointCache(false));
  clock_.Advance(599s);
  ASSERT_TRUE(mgr_->RefreshHnsEndpointCache(false));
  EXPECT_EQ(node_.Listings(), 0);
  clock_.Advance(1s);
  ASSERT_TRUE(mgr_->RefreshHnsEndpointCache(false));
  EXPECT_EQ(node_.Listings(), 1);
  ASSERT_TRUE(mgr_->RefreshHnsEndpointCache(true));
  EXPECT_EQ(node_.Listings(), 2);
}

TEST(ExtractUnicastIPv4Addrs, KeepsNonLoopbackIPv4InOrder) {
  using platform::hns::ParseIfAddr;
  EXPECT_EQ(ExtractUnicastIPv4Addrs({ParseIfAddr("127.0.0.1/8"), ParseIfAddr("10.0.0.4/24"), ParseIfAddr("fe80::1/64"),
                                     ParseIfAddr("::ffff:192.168.1.2"), ParseIfAddr("not-an-address"),
                                     ParseIfAddr("172.16.0.1")}),
            (Addrs{"10.0.0.4/32", "192.168.1.2/32", "172.16.0.1/32"}));
  EXPECT_TRUE(ExtractUnicastIPv4Addrs({ParseIfAddr("127.0.0.1/8"), ParseIfAddr("::1/128")}).empty());
}

// The poll sends a sorted list when it changed, and nothing for an equal list.
TEST(LoopPollingForInterfaceAddrs, SendsChangedListsOnly) {
  stdx::clock::FakeClock clock;
  testing::SimNode node(clock);
  auto updates = Channel<HostAddrs>::Make(1);
  const size_t before = clock.ArmedTimers();
  std::jthread poll(
      [&](std::stop_token stop) { LoopPollingForInterfaceAddrs(node.sim->Host(), updates, clock, stop); });
  clock.WaitForTimers(before + 1);
  clock.Advance(10s);
  EXPECT_EQ(updates.Recv().value(), (Addrs{"10.0.0.4/32"}));
  const int64_t listed = node.sim->Count(platform::hns::kOpListInterfaceAddrs);
  clock.Advance(10s);
  while (node.sim->Count(platform::hns::kOpListInterfaceAddrs) == listed)
    std::this_thread::yield();
  ASSERT_TRUE(node.sim->Mutate([](platform::hns::SimState& s) { testing::AddHostInterface(s, "192.168.0.9/24"); }));
  clock.Advance(10s);
  EXPECT_EQ(updates.Recv().value(), (Addrs{"10.0.0.4/32", "192.168.0.9/32"}));
  EXPECT_FALSE(updates.TryRecv());
}

// Death tests re-run the binary for their child: the fixture's tasks make a plain fork unsafe.
class EndpointManagerDeathTest : public EndpointManagerTest {
 protected:
  EndpointManagerDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EndpointManagerDeathTest, InvalidNetworkPatternIsFatal) {
  ASSERT_TRUE(node_.env.Set("KUBE_NETWORK", "nerova(("));
  EXPECT_EXIT(
      Build(), ::testing::ExitedWithCode(1),
      "Supplied value \\(nerova\\(\\(\\) for KUBE_NETWORK environment variable not a valid regular expression.");
}

TEST_F(EndpointManagerDeathTest, FailedAddressListingIsFatal) {
  ASSERT_TRUE(node_.sim->FailAlways(HnsFault{.operation = platform::hns::kOpListInterfaceAddrs, .message = "no"}));
  EXPECT_EXIT(Build(), ::testing::ExitedWithCode(1), "Failed to load host interface addresses.");
  const auto poll = [&] {
    stdx::clock::FakeClock clock;
    std::jthread task([&](std::stop_token stop) {
      LoopPollingForInterfaceAddrs(node_.sim->Host(), Channel<HostAddrs>::Make(1), clock, stop);
    });
    clock.WaitForTimers(1);
    clock.Advance(10s);
    task.join();  // the poll dies on its failed listing; no stop is asked
  };
  EXPECT_EXIT(poll(), ::testing::ExitedWithCode(1), "Failed to get host interface addresses");
}

TEST_F(EndpointManagerTest, KubeNetworkSelectsTheNetwork) {
  ASSERT_TRUE(node_.env.Set("KUBE_NETWORK", "^ext-"));
  Build();
  EXPECT_EQ(mgr_->NetworkPattern(), "^ext-");
  const std::string other = node_.AddNetwork("ext-l2bridge", "L2Bridge");
  const std::string ep = node_.AddPod("web", "10.244.1.5", other);
  node_.AddPod("web-pods-net", "10.244.1.6");
  Send(testing::WepUpdate("web", {"10.244.1.6/32", "10.244.1.5/32"}));
  ASSERT_TRUE(mgr_->CompleteDeferredWork());
  EXPECT_TRUE(Allowed(ep, TcpIn("10.0.0.4", "10.244.1.5", 22)));
}

}  // namespace
}  // namespace nerova::tovak::dataplane::windows
