#pragma once
// tovak/collector/collector_testing.h: what the collector's tests build it with.
//
//   TestReporter         records every update it is given, can fail each Report, counts Starts
//   TestPacketInfoReader, TestConntrackInfoReader   readers over capacity-0 queues the test
//                        sends into (a send returns once the statistics task took the value)
//   SteppingClock        a fake clock whose readings each move it 1 ms further
//   CountingStoreManager a policy store manager that counts its calls and lets a test wait for
//                        a number of them
//   LocalEndpoint, RemoteEndpoint, HostEndpoint, Rule   records for the lookups cache
//   CollectorFixture     a fake clock, a registry with the collector's metrics, the lookups
//                        cache and two reporters
//
// Light on purpose: the lookups cache's and the policy store's headers stay out of the tests
// that need only these helpers.

#include "lib/prometheus/registry.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tovak/collector/collector_caches_testing.h"
#include "tovak/collector/collector_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace nerova::tovak::collector::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;

class TestReporter final : public types::Reporter {
 public:
  Result<void> Report(const std::any& update) override;
  Result<void> Start() override;

  /// Every update so far.
  std::vector<types::Update> Updates() const;
  /// Blocks until at least n updates came.
  std::vector<types::Update> WaitFor(size_t n) const;
  int Starts() const { return starts_; }
  /// Report fails from now on (after recording the update).
  std::atomic<bool> fail{false};
  /// Start fails from now on.
  std::atomic<bool> failStart{false};
  /// Called on the reporting thread with each update, before it is recorded; set before the
  /// collector starts.
  std::function<void(const types::Update&)> onReport;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<types::Update> updates_;
  std::atomic<int> starts_{0};
};

class TestPacketInfoReader final : public types::PacketInfoReader {
 public:
  stdx::chans::Channel<types::PacketInfo> PacketInfoChan() override { return c; }
  Result<void> Start() override;
  const stdx::chans::Channel<types::PacketInfo> c = stdx::chans::Channel<types::PacketInfo>::Make(0);
  std::atomic<bool> failStart{false};
};

class TestConntrackInfoReader final : public types::ConntrackInfoReader {
 public:
  stdx::chans::Channel<std::vector<types::ConntrackInfo>> ConntrackInfoChan() override { return c; }
  Result<void> Start() override { return Ok(); }
  const stdx::chans::Channel<std::vector<types::ConntrackInfo>> c =
      stdx::chans::Channel<std::vector<types::ConntrackInfo>>::Make(0);
};

/// A fake clock whose every Now and Monotonic reading, while stepping, first moves it 1 ms on
/// (firing what falls due on the reading thread). Readings and advances are serialised.
class SteppingClock final : public stdx::clock::Clock {
 public:
  stdx::clock::WallTime Now() const override;
  stdx::clock::MonoTime Monotonic() const override;
  stdx::clock::TimerPtr NewTimer(stdx::clock::Duration d) override { return inner_.NewTimer(d); }
  Result<stdx::clock::TickerPtr> NewTicker(stdx::clock::Duration period) override {
    return inner_.NewTicker(period);
  }
  stdx::clock::TimerPtr AfterFunc(stdx::clock::Duration d, std::function<void()> fn) override {
    return inner_.AfterFunc(d, std::move(fn));
  }
  stdx::chans::Channel<stdx::clock::MonoTime> After(stdx::clock::Duration d) override { return inner_.After(d); }
  stdx::context::CancelableContext WithTimeout(const Context& parent, stdx::clock::Duration d) override {
    return inner_.WithTimeout(parent, d);
  }
  void Advance(stdx::clock::Duration d);
  /// Readings step the clock from now on (true) or leave it (false, the start).
  void SetStepping(bool on) { stepping_ = on; }

 private:
  void Step() const;

  mutable std::mutex mu_;
  mutable stdx::clock::FakeClock inner_;
  std::atomic<bool> stepping_{false};
};

/// A policy store manager (Manager) that counts its calls.
class CountingStore {
 public:
  CountingStore();
  ~CountingStore();
  CountingStore(const CountingStore&) = delete;
  CountingStore& operator=(const CountingStore&) = delete;

  /// The counting manager, for the collector's Config.
  std::shared_ptr<app_policy::policystore::PolicyStoreManager> Manager() const;
  /// Blocks until at least n read-locked calls (one per evaluated record) were made.
  void WaitForReads(size_t n) const;
  size_t Reads() const;
  /// Blocks until at least n writes and in-sync calls were made.
  void WaitForCalls(size_t n) const;
  /// The writes and in-sync calls in order: "write" or "insync".
  std::vector<std::string> Calls() const;
  /// Called on the reading thread after each read-locked call, with the number of reads so far;
  /// set before the collector starts.
  void SetOnRead(std::function<void(size_t)> fn);

 private:
  class Counting;
  std::shared_ptr<Counting> manager_;
};

/// A new policy store manager.
std::shared_ptr<app_policy::policystore::PolicyStoreManager> NewStore();

/// A local workload endpoint "node1/k8s/<workload>/eth0" with the given match data.
std::shared_ptr<const calc::LocalEndpointData> LocalEndpoint(const std::string& workload, const std::string& ip,
                                                             calc::MatchData ingress = {},
                                                             calc::MatchData egress = {});
std::shared_ptr<const calc::RemoteEndpointData> RemoteEndpoint(const std::string& workload, const std::string& ip);
/// A local host endpoint "node1/<name>".
std::shared_ptr<const calc::LocalEndpointData> HostEndpoint(const std::string& name, const std::string& ip);
RuleIDPtr Rule(std::string tier, std::string name, int64_t index, rules::RuleAction action,
               rules::RuleDir dir = rules::RuleDir::kIngress, std::string kind = "GlobalNetworkPolicy");
types::Tuple MakeTuple(const std::string& src, const std::string& dst, int proto, int sport, int dport);
calc::IPBytes Addr(const std::string& ip);
std::shared_ptr<const pb::DataplaneStats> Stats(const std::string& src, const std::string& dst,
                                                const std::string& proto, int sport = 40000, int dport = 80);

/// Applies ToDataplane messages given in text form to the manager's store, then OnInSync.
void FeedStore(app_policy::policystore::PolicyStoreManager& manager, std::initializer_list<const char*> messages);

/// The agent's settings in tests: 10 s age, 5 s initial delay, 1 s sweeps, 300 s flushes.
Config TestConfig(std::string mode = "Disabled");

/// The policy names of a rule list, in order.
std::vector<std::string> RuleNames(const std::vector<RuleIDPtr>& rules);

/// The value of one sample of the scrape ("name" or "name{labels}"), -1 when absent.
double Sample(const std::string& scrape, const std::string& sample);

class CollectorFixture : public ::testing::Test {
 protected:
  CollectorFixture();
  ~CollectorFixture() override;

  /// A collector (not started) with both reporters registered.
  std::unique_ptr<CollectorImpl> Make(Config config, stdx::clock::Clock* clock = nullptr);
  double Metric(const std::string& sample) const { return Sample(registry.Scrape(), sample); }
  /// Each address's endpoint list becomes the record alone (SetMockData).
  void SetEndpoints(const std::vector<std::pair<std::string, calc::EndpointDataPtr>>& endpoints);
  /// Marks the endpoint at the address deleted.
  void MarkDeleted(const std::string& ip);

  stdx::clock::FakeClock clock;
  prometheus::Registry registry;
  Metrics metrics;
  std::shared_ptr<calc::LookupsCache> caches;
  std::shared_ptr<TestReporter> first = std::make_shared<TestReporter>();
  std::shared_ptr<TestReporter> second = std::make_shared<TestReporter>();
};

/// 10.0.0.1 (whose egress has one allow policy) and 10.0.0.2 are local workloads; every other
/// address of 10.1/16 and 10.2/16 is remote and unknown.
class PendingTest : public CollectorFixture {
 protected:
  static constexpr int kRecords = 100000;
  PendingTest();
  /// Records from 10.0.0.1 to 10.1.0.1, n distinct port pairs over UDP.
  static void AddRecords(CollectorImpl& c, int n);
  double Recalcs() const { return Metric("tovak_collector_policy_eval_flows_total{reason=\"recalc\"}"); }
  double SweepsObserved() const { return Metric("tovak_collector_policy_eval_sweep_duration_seconds_count"); }
};

}  // namespace nerova::tovak::collector::testing
