// The Windows dataplane over a Kubernetes cluster: the calculation graph's output for the
// fixture's pods, namespaces and NetworkPolicies drives a real driver over a simulated host, and
// HNS then allows each first packet at a local source and a local destination exactly where the
// NetworkPolicy rules do, with every selection asked of kubectl.

#include "lib/backend/api/syncer.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/calc/dataplane_model.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tovak/config/config.h"
#include "tovak/dataplane/windows/win_dataplane.h"
#include "tovak/dataplane/windows/win_dataplane_k8s_testing.h"
#include "tovak/dataplane/windows/win_dataplane_testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::dataplane::windows {
namespace {

using namespace std::chrono_literals;
using tests::calc::Json;
using tests::calc::K8sFixture;
using tests::calc::NetworkPolicyVerdicts;
using Counters = WindowsDataplane::LoopCounters;
namespace log = platform::log;

constexpr int kTCP = 6;

std::string PodIP(const Json& pod) { return pod["status"]["podIP"].get<std::string>(); }

class WindowsDataplaneK8sTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Json& pod : f_.pods) {
      if (f_.IsLocal(pod)) {
        std::string name = K8sFixture::NameOf(pod);
        std::replace(name.begin(), name.end(), '/', '_');
        endpointOf_[K8sFixture::NameOf(pod)] = node_.AddPod(name, PodIP(pod));
      }
    }
    driver_ = node_.NewDriver({.Hostname = f_.localNode});
    const size_t before = clock_.ArmedTimers();
    driver_->Start();
    baseTimers_ = before + 3;
    clock_.WaitForTimers(baseTimers_);
  }

  // Waits until the forwarder handed on every message of the settled graph and the driver took
  // them with the extra ones the test sent itself, then lets refills come until nothing waits
  // for an apply.
  void DriverSettle(const tests::calc::GraphHarness& h, const testing::Forwarder& forward) {
    const size_t graph = h.Model(0).Types().size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (forward.Count() < graph) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the forwarder never caught up";
      std::this_thread::yield();
    }
    const uint64_t n = graph + extraSent_;
    driver_->WaitForTest([&](const Counters& c) { return c.messages >= n; });
    while (driver_->CountersForTest().needsSync && driver_->CountersForTest().inSync) {
      const uint64_t wakeups = driver_->CountersForTest().wakeups;
      clock_.WaitForTimers(baseTimers_);
      clock_.Advance(110ms);
      driver_->WaitForTest([&](const Counters& c) { return c.wakeups > wakeups; });
    }
  }

  const K8sFixture& f_ = K8sFixture::Get();
  stdx::clock::FakeClock clock_;
  testing::SimNode node_{clock_};
  std::map<std::string, std::string> endpointOf_;  // local pod -> its HNS endpoint
  std::unique_ptr<WindowsDataplane> driver_;
  size_t baseTimers_ = 0;
  size_t extraSent_ = 0;  // messages the test sent the driver itself
};

TEST_F(WindowsDataplaneK8sTest, NetworkPolicyTruthTable) {
  NEROVA_REQUIRE_KUBECTL();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto oracle, tests::calc::KubectlOracle::Start(f_));
  NetworkPolicyVerdicts rules(f_, *oracle);
  tests::LogCapture logs;

  config::Config conf = config::New();
  conf.TovakHostname = f_.localNode;
  std::optional<tests::calc::GraphHarness> h(
      std::in_place, tests::calc::GraphHarnessOptions{.config = conf, .outputs = 1, .testOutputs = 1});
  testing::Forwarder forward(h->TestOutput(0), *driver_);

  // Before in-sync only the CNI's default deny holds.
  h->Send(f_.v1Updates);
  h->Settle();
  DriverSettle(*h, forward);
  EXPECT_EQ(driver_->CountersForTest().applies, 0u);
  for (const auto& [pod, ep] : endpointOf_) {
    EXPECT_EQ(node_.RuleIds(ep), std::vector<std::string>{"CNIDefaultDenyAllPolicy"}) << pod;
  }

  h->Status(backend::api::SyncStatus::kInSync);
  h->Settle();
  ASSERT_TRUE(h->Model(0).Faults().empty());
  DriverSettle(*h, forward);
  ASSERT_GE(driver_->CountersForTest().applies, 1u);
  EXPECT_EQ(forward.Count(), h->Model(0).Types().size());
  const testing::Table table = testing::ExpectTable(f_, rules, *node_.sim, endpointOf_);
  EXPECT_GT(table.rows, 500u);
  EXPECT_GT(table.allowed, table.rows / 10);
  EXPECT_LT(table.allowed, table.rows - table.rows / 10);
  EXPECT_GT(table.relaxed, 0u) << "no row rests on a named port or an except";
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Skipped rule because it's not supported on Windows."));

  // A resync that changes nothing, then every message sent again unchanged: no rule list goes to
  // HNS, HCN is not touched, HNS endpoints are listed once per pass with pending endpoints, and
  // the table stands.
  node_.ForgetCalls();
  const uint64_t appliesBefore = driver_->CountersForTest().applies;
  h->Send(f_.v1Updates);
  h->Settle();
  DriverSettle(*h, forward);
  EXPECT_EQ(node_.Applies(), 0);
  for (const calc::Event& event : forward.Events()) {
    ASSERT_TRUE(driver_->SendMessage(event));
    ++extraSent_;
  }
  DriverSettle(*h, forward);
  const uint64_t passes = driver_->CountersForTest().applies - appliesBefore;
  EXPECT_EQ(node_.Applies(), 0);
  EXPECT_LE(node_.Listings(), static_cast<int64_t>(passes));
  EXPECT_EQ(node_.sim->Count(platform::hns::kOpHcnAddNetworkPolicy), 0);
  EXPECT_EQ(node_.sim->Count(platform::hns::kOpHcnRemoveNetworkPolicy), 0);
  testing::ExpectTable(f_, rules, *node_.sim, endpointOf_);

  // dev/web-1 gains "tier: backend", which makes it a peer of dev/tiered's egress: rules go only
  // to the endpoints whose lists changed, and the table follows the changed cluster.
  const K8sFixture changed = testing::WithLabel(f_, "dev/web-1", "tier", "backend");
  NEROVA_ASSERT_OK_AND_ASSIGN(auto changedOracle, tests::calc::KubectlOracle::Start(changed));
  NetworkPolicyVerdicts changedRules(changed, *changedOracle);
  NEROVA_ASSERT_OK_AND_ASSIGN(backend::api::Update relabel, testing::EndpointUpdate(f_, changed, "dev/web-1"));
  const Json* relabelled = f_.Pod("dev/web-1");
  std::map<std::string, std::vector<std::string>> before;
  for (const auto& [pod, ep] : endpointOf_)
    before[ep] = *node_.sim->AclsOf(ep);
  node_.ForgetCalls();
  const size_t modelBefore = h->Model(0).Types().size();
  h->Send({relabel});
  h->Settle();
  DriverSettle(*h, forward);
  std::set<std::string> changedLists;
  for (const auto& [pod, ep] : endpointOf_) {
    if (*node_.sim->AclsOf(ep) != before[ep])
      changedLists.insert(ep);
  }
  std::set<std::string> appliedTo;
  auto state = node_.sim->Snapshot();
  ASSERT_TRUE(state);
  for (const auto& call : state->calls) {
    if (call.operation == platform::hns::kOpApplyAclPolicies)
      appliedTo.insert(call.object);
  }
  EXPECT_GT(h->Model(0).Types().size(), modelBefore);
  EXPECT_FALSE(changedLists.empty());
  EXPECT_LT(changedLists.size(), endpointOf_.size());
  EXPECT_EQ(appliedTo, changedLists);
  EXPECT_EQ(node_.Applies(), static_cast<int64_t>(changedLists.size()));
  testing::ExpectTable(f_, changedRules, *node_.sim, endpointOf_);
  // The row the change turns: dev/api-1 may now reach dev/web-1.
  const Json* api = f_.Pod("dev/api-1");
  auto was = rules.Allowed(*api, NetworkPolicyVerdicts::Peer::Of(*relabelled), 8080, kTCP, false);
  auto now = changedRules.Allowed(*api, NetworkPolicyVerdicts::Peer::Of(*relabelled), 8080, kTCP, false);
  ASSERT_TRUE(was && now);
  EXPECT_FALSE(*was);
  EXPECT_TRUE(*now);

  h.reset();
}

}  // namespace
}  // namespace nerova::tovak::dataplane::windows
