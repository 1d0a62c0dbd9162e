// The Windows dataplane over a Kubernetes cluster: the calculation graph's output for the
// fixture's pods, namespaces and NetworkPolicies drives a real driver over a simulated host, and
// HNS then allows each first packet at a local source and a local destination exactly where the
// NetworkPolicy rules do, with every selection asked of kubectl.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/values.h"
#include "lib/std/uniquelabels/map.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/hns/acl/evaluator.h"
#include "tests/support/calc/dataplane_model.h"
#include "tests/support/calc/k8s_fixture.h"
#include "tests/support/calc/network_policy_verdicts.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tovak/calc/pipeline/endpoint_key.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/config/config.h"
#include "tovak/dataplane/windows/win_dataplane.h"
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
using platform::hns::acl::Direction;
using platform::hns::acl::Ipv4Address;
using platform::hns::acl::Packet;
using tests::calc::Json;
using tests::calc::K8sFixture;
using tests::calc::NetworkPolicyVerdicts;
using Counters = WindowsDataplane::LoopCounters;
namespace log = platform::log;

constexpr int kTCP = 6;
constexpr int kUDP = 17;
constexpr int kSCTP = 132;
constexpr int kICMP = 1;

std::string PodIP(const Json& pod) { return pod["status"]["podIP"].get<std::string>(); }

// Hands every event of a test-drained graph output to the driver, keeping a copy.
class Forwarder {
 public:
  Forwarder(Channel<calc::Event> queue, WindowsDataplane& driver) : queue_(std::move(queue)) {
    task_ = std::jthread([this, &driver] {
      while (auto event = queue_.Recv()) {
        EXPECT_TRUE(driver.SendMessage(*event));
        std::lock_guard lock(mu_);
        events_.push_back(std::move(*event));
      }
    });
  }
  // The queue is closed first, so the task ends whatever the graph still holds.
  ~Forwarder() { queue_.Close(); }

  std::vector<calc::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  Channel<calc::Event> queue_;
  mutable std::mutex mu_;
  std::vector<calc::Event> events_;  // guarded by mu_
  std::jthread task_;
};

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
  void DriverSettle(const tests::calc::GraphHarness& h, const Forwarder& forward) {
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

  bool Allowed(const std::string& pod, const Packet& p) {
    auto v = node_.sim->Verdict(endpointOf_.at(pod), p);
    EXPECT_TRUE(v) << v.error();
    return v && v->Allowed();
  }

  struct Table {
    size_t rows = 0;
    size_t allowed = 0;  // rows HNS allows
    size_t relaxed = 0;  // rows where HNS may block what Kubernetes allows
  };

  // Kubernetes' verdict, and the verdict without what the Windows rules leave out.
  struct Verdicts {
    bool whole = false;
    bool reduced = false;
  };
  static Verdicts Expected(NetworkPolicyVerdicts& rules, const Json& local, const NetworkPolicyVerdicts::Peer& peer,
                           int port, int proto, bool ingress) {
    auto whole = rules.Allowed(local, peer, port, proto, ingress);
    auto reduced = rules.Allowed(local, peer, port, proto, ingress,
                                 NetworkPolicyVerdicts::Reading::kWithoutNamedPortsAndExcepts);
    EXPECT_TRUE(whole && reduced);
    return {whole && *whole, reduced && *reduced};
  }
  // A row HNS allows exactly as Kubernetes does; where the verdict rests on a named port or an
  // ipBlock except, HNS holds the rules without them (so it may block what Kubernetes allows,
  // never the other way round).
  static void Count(Table& table, size_t& failures, const std::string& row, bool dp, const Verdicts& want) {
    table.allowed += dp ? 1 : 0;
    table.relaxed += want.whole != want.reduced ? 1 : 0;
    if (dp != want.reduced || (dp && !want.whole)) {
      if (++failures <= 30) {
        ADD_FAILURE() << row << ": HNS " << dp << ", Kubernetes " << want.whole << " (without named ports and excepts "
                      << want.reduced << ")";
      }
    }
  }

  // Every row of the table; failures name the row.
  Table ExpectTable(NetworkPolicyVerdicts& rules) {
    Table table;
    const std::vector<std::pair<int, int>> probes = {{kTCP, 53},   {kUDP, 53},   {kTCP, 5432}, {kTCP, 6379},
                                                     {kTCP, 8080}, {kTCP, 8085}, {kTCP, 9090}, {kTCP, 9999},
                                                     {kUDP, 5353}, {kSCTP, 8080}, {kICMP, 0}};
    size_t failures = 0;
    std::vector<const Json*> sources;
    for (const Json& pod : f_.pods) sources.push_back(&pod);
    sources.push_back(nullptr);  // the host
    for (const Json* src : sources) {
      const std::string srcName = src ? K8sFixture::NameOf(*src) : "host";
      const std::string srcIP = src ? PodIP(*src) : testing::kHostAddress;
      for (const Json& dst : f_.pods) {
        const std::string dstName = K8sFixture::NameOf(dst);
        if (srcName == dstName) continue;
        for (const auto& [proto, port] : probes) {
          const std::string row = srcName + " -> " + dstName + " proto " + std::to_string(proto) + " port " +
                                  std::to_string(port);
          if (f_.IsLocal(dst)) {
            ++table.rows;
            const bool dp = Allowed(dstName, Packet{.direction = Direction::kIn,
                                                    .protocol = static_cast<uint8_t>(proto),
                                                    .localAddress = *Ipv4Address::Parse(PodIP(dst)),
                                                    .remoteAddress = *Ipv4Address::Parse(srcIP),
                                                    .localPort = static_cast<uint16_t>(port),
                                                    .remotePort = static_cast<uint16_t>(port == 0 ? 0 : 40000)});
            // The host reaches every pod.
            const Verdicts want = src == nullptr ? Verdicts{true, true}
                                                 : Expected(rules, dst, NetworkPolicyVerdicts::Peer::Of(*src), port,
                                                            proto, true);
            Count(table, failures, "In at " + row, dp, want);
          }
          if (src != nullptr && f_.IsLocal(*src)) {
            ++table.rows;
            const bool dp = Allowed(srcName, Packet{.direction = Direction::kOut,
                                                    .protocol = static_cast<uint8_t>(proto),
                                                    .localAddress = *Ipv4Address::Parse(srcIP),
                                                    .remoteAddress = *Ipv4Address::Parse(PodIP(dst)),
                                                    .localPort = static_cast<uint16_t>(port == 0 ? 0 : 40000),
                                                    .remotePort = static_cast<uint16_t>(port)});
            Count(table, failures, "Out at " + row, dp,
                  Expected(rules, *src, NetworkPolicyVerdicts::Peer::Of(dst), port, proto, false));
          }
        }
      }
    }
    EXPECT_EQ(failures, 0u);
    return table;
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
  std::optional<tests::calc::GraphHarness> h(std::in_place,
                                             tests::calc::GraphHarnessOptions{.config = conf, .outputs = 1, .testOutputs = 1});
  Forwarder forward(h->TestOutput(0), *driver_);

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
  const Table table = ExpectTable(rules);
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
  ExpectTable(rules);

  // dev/web-1 gains "tier: backend", which makes it a peer of dev/tiered's egress: rules go only
  // to the endpoints whose lists changed, and the table follows the changed cluster.
  K8sFixture changed = f_;
  const Json* relabelled = f_.Pod("dev/web-1");
  ASSERT_NE(relabelled, nullptr);
  for (Json& pod : changed.pods) {
    if (K8sFixture::NameOf(pod) == "dev/web-1") pod["metadata"]["labels"]["tier"] = "backend";
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(auto changedOracle, tests::calc::KubectlOracle::Start(changed));
  NetworkPolicyVerdicts changedRules(changed, *changedOracle);
  std::optional<backend::api::Update> relabel;
  for (const backend::api::Update& u : f_.v1Updates) {
    if (u.key == calc::ToKey(f_.PodEndpoint(*relabelled))) relabel = u;
  }
  ASSERT_TRUE(relabel.has_value());
  backend::model::WorkloadEndpoint endpoint = *relabel->value.Get<backend::model::WorkloadEndpoint>();
  stdx::uniquelabels::StringMap labels;
  for (const auto& [name, value] : (*relabelled)["metadata"]["labels"].items()) labels[name] = value.get<std::string>();
  labels["tier"] = "backend";
  labels["nerova.dev/namespace"] = "dev";
  labels["nerova.dev/orchestrator"] = "k8s";
  endpoint.labels = stdx::uniquelabels::Make(labels);
  relabel->value = backend::model::Value::Make(std::move(endpoint));
  relabel->updateType = backend::api::UpdateType::kUpdated;

  std::map<std::string, std::vector<std::string>> before;
  for (const auto& [pod, ep] : endpointOf_) before[ep] = *node_.sim->AclsOf(ep);
  node_.ForgetCalls();
  const size_t modelBefore = h->Model(0).Types().size();
  h->Send({*relabel});
  h->Settle();
  DriverSettle(*h, forward);
  std::set<std::string> changedLists;
  for (const auto& [pod, ep] : endpointOf_) {
    if (*node_.sim->AclsOf(ep) != before[ep]) changedLists.insert(ep);
  }
  std::set<std::string> appliedTo;
  auto state = node_.sim->Snapshot();
  ASSERT_TRUE(state);
  for (const auto& call : state->calls) {
    if (call.operation == platform::hns::kOpApplyAclPolicies) appliedTo.insert(call.object);
  }
  EXPECT_GT(h->Model(0).Types().size(), modelBefore);
  EXPECT_FALSE(changedLists.empty());
  EXPECT_LT(changedLists.size(), endpointOf_.size());
  EXPECT_EQ(appliedTo, changedLists);
  EXPECT_EQ(node_.Applies(), static_cast<int64_t>(changedLists.size()));
  ExpectTable(changedRules);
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
