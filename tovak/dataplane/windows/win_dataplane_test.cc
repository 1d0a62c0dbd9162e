#include "tovak/dataplane/windows/win_dataplane.h"

#include "lib/health/health.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/hns/acl/evaluator.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tovak/dataplane/windows/win_dataplane_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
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
using Counters = WindowsDataplane::LoopCounters;
namespace log = platform::log;

// A started driver over a simulated node on a fake clock, with the aggregator it reports to.
class DriverTest : public ::testing::Test {
 protected:
  ~DriverTest() override { driver_.reset(); }

  void Start(Config config = {}) {
    config.Hostname = "node-a";
    config.HealthAggregator = &health_;
    driver_ = node_.NewDriver(std::move(config));
    const size_t before = clock_.ArmedTimers();
    driver_->Start();
    // The health ticker, the refill timer and the address poll.
    baseTimers_ = before + 3;
    clock_.WaitForTimers(baseTimers_);
  }

  // Sends one message and waits until the loop has handled it with what followed.
  void Send(const calc::Event& event) {
    const uint64_t messages = driver_->CountersForTest().messages;
    ASSERT_TRUE(driver_->SendMessage(event));
    driver_->WaitForTest([&](const Counters& c) { return c.messages > messages; });
  }

  // Moves time 10 ms at a time until the refill timer fires once, then waits until the loop took
  // the tick and the timer is armed again: exactly one more token. Only while no retry is armed
  // (the count of armed timers tells when the refill timer fired).
  void RefillStep() {
    ASSERT_FALSE(driver_->CountersForTest().retryArmed);
    clock_.WaitForTimers(baseTimers_);
    const uint64_t refills = driver_->CountersForTest().refills;
    while (clock_.ArmedTimers() >= baseTimers_)
      clock_.Advance(10ms);
    driver_->WaitForTest([&](const Counters& c) { return c.refills > refills; });
    clock_.WaitForTimers(baseTimers_);
  }
  // Moves time by d, 10 ms at a time, waiting for nothing.
  void Steps(std::chrono::milliseconds d) {
    for (auto passed = 0ms; passed < d; passed += 10ms)
      clock_.Advance(10ms);
  }
  void WaitForApplies(uint64_t n) {
    driver_->WaitForTest([&](const Counters& c) { return c.applies >= n; });
  }
  uint64_t Applies() const { return driver_->CountersForTest().applies; }
  bool HasOurRules(const std::string& endpointId) {
    const std::vector<std::string> ids = node_.RuleIds(endpointId);
    return !ids.empty() && ids.front() == "allow-host-to-endpoint";
  }

  stdx::clock::FakeClock clock_;
  testing::SimNode node_{clock_};
  health::HealthAggregator health_{clock_};
  std::unique_ptr<WindowsDataplane> driver_;
  size_t baseTimers_ = 0;
};

TEST_F(DriverTest, BuildsItsManagersInOrder) {
  Start({.MaxIPSetSize = 0});
  EXPECT_EQ(driver_->Managers().size(), 3u);
  EXPECT_EQ(driver_->GetConfig().MaxIPSetSize, std::numeric_limits<int64_t>::max());
  driver_.reset();
  Start({.VXLANEnabled = true, .VXLANID = 4096});
  EXPECT_EQ(driver_->Managers().size(), 4u);
}

// Messages before in-sync are only recorded; in-sync applies at once (the start token) and the
// loop is ready from then on.
TEST_F(DriverTest, NothingIsAppliedBeforeInSync) {
  const std::string ep = node_.AddPod("web", "10.244.1.5");
  Start();
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}));
  Steps(1s);
  EXPECT_EQ(Applies(), 0u);
  EXPECT_EQ(node_.Applies(), 1);  // the CNI's
  EXPECT_FALSE(health_.Summary().ready);
  EXPECT_FALSE(HasOurRules(ep));
  Send(testing::InSync());
  EXPECT_EQ(Applies(), 1u);
  EXPECT_TRUE(HasOurRules(ep));
  EXPECT_TRUE(health_.Summary().ready);
  EXPECT_TRUE(health_.Summary().live);
}

// After a quiet second the bucket holds 10: ten changes apply at once, the eleventh at the next
// refill; "throttled" is logged once, "no longer throttled" not while the bucket stays empty.
TEST_F(DriverTest, ThrottleLetsTenThroughAfterAQuietSpell) {
  node_.AddPod("web", "10.244.1.5");
  Start();
  Send(testing::InSync());
  ASSERT_EQ(Applies(), 1u);
  for (int i = 0; i < 11; ++i)
    RefillStep();  // a quiet second: the bucket is full
  tests::LogCapture logs;
  for (int i = 0; i < 11; ++i) {
    Send(testing::WepUpdate("web", {"10.244.1.5/32"}, {}, {"p" + std::to_string(i)}));
  }
  EXPECT_EQ(Applies(), 11u);
  EXPECT_TRUE(driver_->CountersForTest().needsSync);
  EXPECT_EQ(logs.Count(log::Level::kInfo, "Dataplane updates throttled"), 1u);
  RefillStep();
  EXPECT_EQ(Applies(), 12u);
  EXPECT_EQ(logs.Count(log::Level::kInfo, "Dataplane updates throttled"), 1u);
  EXPECT_EQ(logs.Count(log::Level::kInfo, "Dataplane updates no longer throttled"), 0u);
  // Two refills later an apply leaves one token: the line comes.
  RefillStep();
  RefillStep();
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}));
  EXPECT_EQ(logs.Count(log::Level::kInfo, "Dataplane updates no longer throttled"), 1u);
}

// HNS refuses the third endpoint: the two before it keep their rules, the rest follow at the
// retry 5 s later.
TEST_F(DriverTest, AFailedApplyIsRetriedFiveSecondsLater) {
  std::vector<std::string> eps;
  for (int i = 0; i < 5; ++i)
    eps.push_back(node_.AddPod("web-" + std::to_string(i), "10.244.1." + std::to_string(10 + i)));
  Start();
  for (int i = 0; i < 5; ++i) {
    Send(testing::WepUpdate("web-" + std::to_string(i), {"10.244.1." + std::to_string(10 + i) + "/32"}));
  }
  ASSERT_TRUE(node_.sim->FailNth(HnsFault{.operation = platform::hns::kOpApplyAclPolicies, .message = "busy"}, 3));
  Send(testing::InSync());
  EXPECT_TRUE(driver_->CountersForTest().retryArmed);
  EXPECT_EQ(driver_->CountersForTest().failedApplies, 1u);
  int applied = 0;
  for (const auto& ep : eps)
    applied += HasOurRules(ep) ? 1 : 0;
  EXPECT_EQ(applied, 2);
  EXPECT_TRUE(health_.Summary().ready);  // ready after the first apply, whatever its outcome
  Steps(4800ms);
  EXPECT_EQ(Applies(), 1u);
  Steps(330ms);
  WaitForApplies(2);
  EXPECT_EQ(driver_->CountersForTest().retries, 1u);
  EXPECT_EQ(Applies(), 2u);
  for (const auto& ep : eps)
    EXPECT_TRUE(HasOurRules(ep)) << ep;
  EXPECT_FALSE(driver_->CountersForTest().retryArmed);
}

// A successful apply within the 5 s cancels the retry.
TEST_F(DriverTest, ALaterSuccessCancelsTheRetry) {
  const std::string ep = node_.AddPod("web", "10.244.1.5");
  Start();
  ASSERT_TRUE(node_.sim->FailNext(HnsFault{.operation = platform::hns::kOpApplyAclPolicies, .message = "busy"}));
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}));
  Send(testing::InSync());
  ASSERT_TRUE(driver_->CountersForTest().retryArmed);
  Steps(1s);
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}, {}, {"kns.x"}));
  WaitForApplies(2);
  EXPECT_FALSE(driver_->CountersForTest().retryArmed);
  EXPECT_TRUE(HasOurRules(ep));
  tests::LogCapture logs;
  Steps(6s);
  EXPECT_EQ(driver_->CountersForTest().retries, 0u);
  EXPECT_FALSE(logs.Logged(log::Level::kDebug, "Reschedule kick received"));
}

// A host-address list alone starts no apply; the next apply uses it.
TEST_F(DriverTest, HostAddressesWaitForTheNextApply) {
  const std::string ep = node_.AddPod("web", "10.244.1.5");
  Start();
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}));
  Send(testing::InSync());
  ASSERT_TRUE(node_.sim->Mutate([](platform::hns::SimState& s) { testing::AddHostInterface(s, "192.168.0.9/24"); }));
  const uint64_t applies = Applies();
  clock_.Advance(10s);
  driver_->WaitForTest([](const Counters& c) { return c.hostAddrLists >= 1; });
  Steps(500ms);
  EXPECT_EQ(Applies(), applies);
  Send(testing::IPSet("s:x", {"10.1.0.0/16"}));
  WaitForApplies(applies + 1);
  auto verdict = node_.sim->Verdict(ep, Packet{.direction = Direction::kIn,
                                               .protocol = 6,
                                               .localAddress = *Ipv4Address::Parse("10.244.1.5"),
                                               .remoteAddress = *Ipv4Address::Parse("192.168.0.9"),
                                               .localPort = 22});
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->Allowed());
}

// An apply that hangs in HNS stops the loop's reports: liveness fails after 90 s, and comes back
// once the call returns.
TEST_F(DriverTest, AHungApplyFailsLiveness) {
  node_.AddPod("web", "10.244.1.5");
  Start();
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;
  bool release = false;
  node_.sim->SetCallHookForTest([&](std::string_view op) {
    if (op != platform::hns::kOpApplyAclPolicies)
      return;
    std::unique_lock lock(mu);
    blocked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  Send(testing::WepUpdate("web", {"10.244.1.5/32"}));
  ASSERT_TRUE(driver_->SendMessage(testing::InSync()));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return blocked; });
  }
  clock_.Advance(89s);
  EXPECT_TRUE(health_.Summary().live);
  clock_.Advance(2s);
  EXPECT_FALSE(health_.Summary().live);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  driver_->WaitForTest([](const Counters& c) { return c.applies == 1; });
  node_.sim->SetCallHookForTest(nullptr);
  EXPECT_TRUE(health_.Summary().live);
}

// RecvMessage never yields a message; it fails once the driver is gone, as SendMessage then does.
TEST_F(DriverTest, RecvMessageWaitsUntilTheDriverGoes) {
  Start();
  std::optional<Result<pb::FromDataplane>> got;
  std::jthread receiver([&, d = driver_.get()] { got = d->RecvMessage(); });
  driver_->WaitForTest([](const WindowsDataplane::LoopCounters& c) { return c.receivers == 1; });
  ASSERT_TRUE(driver_->SendMessage(testing::InSync()));
  driver_.reset();
  receiver.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

// A fresh driver over an earlier run's state: every endpoint is applied again in full after
// in-sync, and route policies no longer wanted are removed.
TEST(DriverRestart, AFreshDriverReappliesAll) {
  tests::TempDir dir;
  stdx::clock::FakeClock clock;
  std::string ep;
  std::string overlay;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto sim = platform::hns::SimulatedHns::Open((dir.Path() / "hns").string(), clock);
    ASSERT_TRUE(sim) << sim.error();
    testing::NoStaticRules rules;
    platform::os::FakeEnv env;
    if (run == 0) {
      auto net = (*sim)->GetHns().CreateNetwork(testing::NetworkOf("nerova-vxlan", "Overlay"));
      ASSERT_TRUE(net);
      overlay = net->id;
      auto created = (*sim)->GetHns().CreateEndpoint(testing::EndpointOf("web", overlay, "10.244.1.5"));
      ASSERT_TRUE(created);
      ep = created->id;
      ASSERT_TRUE((*sim)->GetHns().HotAttachEndpoint("c1", ep));
    }
    auto driver =
        NewWinDataplaneDriver({.Hostname = "node-a", .VXLANEnabled = true, .VXLANID = 4096}, {.hns = (*sim)->GetHns(),
                                                                                              .hcn = (*sim)->GetHcn(),
                                                                                              .host = (*sim)->Host(),
                                                                                              .clock = clock,
                                                                                              .env = env,
                                                                                              .staticRules = &rules});
    const size_t before = clock.ArmedTimers();
    driver->Start();
    clock.WaitForTimers(before + 3);
    const std::string dst = run == 0 ? "10.244.2.0/26" : "10.244.3.0/26";
    ASSERT_TRUE(driver->SendMessage(testing::Vtep("node-b", "66:0a:1b:2c:3d:4e", "10.0.0.5")));
    ASSERT_TRUE(driver->SendMessage(testing::VxlanRoute(dst, "node-b")));
    ASSERT_TRUE(driver->SendMessage(testing::WepUpdate("web", {"10.244.1.5/32"})));
    const int64_t appliesBefore = (*sim)->Count(platform::hns::kOpApplyAclPolicies);
    ASSERT_TRUE(driver->SendMessage(testing::InSync()));
    driver->WaitForTest([](const Counters& c) { return c.applies >= 1; });
    EXPECT_EQ((*sim)->Count(platform::hns::kOpApplyAclPolicies), appliesBefore + 1);
    auto network = (*sim)->GetHcn().GetNetworkById(overlay);
    ASSERT_TRUE(network);
    std::vector<std::string> routes;
    for (const auto& p : network->policies) {
      if (p.type == platform::hns::kRemoteSubnetRoute)
        routes.push_back(p.settings.text);
    }
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_THAT(routes[0], ::testing::HasSubstr(dst));
    driver.reset();
  }
}

}  // namespace
}  // namespace nerova::tovak::dataplane::windows
