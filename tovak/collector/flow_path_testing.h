#pragma once
// tovak/collector/flow_path_testing.h: the agent's flow path end to end in tests: a collector
// built by New on a fake clock, fed through its packet, connection-tracking and dataplane-info
// readers, its flow logs going out to real flow servers.
//
//   FlowPath path(cfg);                       // a fake clock, and another as the process clock
//   path.Start();                             // graph stream in the collector's store first
//   path.Send(path.Hits(...));                // through the readers
//   path.StepUntil([&] { return ...; });      // 50 ms steps, each flush run on its own
//   std::vector<Flush> flushes = path.Flushes();
//
// Every flush waits at its start until the statistics task is idle, then runs alone: the
// test steps the clock only while no flush runs, so a reporting sweep never lands half-way
// into a flush and each flush brings what the sweeps before it fed.

#include "lib/health/health.h"
#include "lib/prometheus/registry.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/time/clock_testing.h"
#include "lumivale/pkg/types/flow.h"
#include "tests/support/log_capture.h"
#include "tovak/collector/collector_internal.h"
#include "tovak/collector/collector_testing.h"
#include "tovak/collector/construction.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/config/config.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nerova::tovak::collector::testing {

/// Holds the flow-log reporter's run task at the start of every flush ("Flow log flush tick")
/// until the test lets that flush go.
class FlushGate final : public platform::log::Hook {
 public:
  std::vector<platform::log::Level> Levels() const override { return {platform::log::Level::kDebug}; }
  Result<void> Fire(platform::log::Entry& entry) override;
  /// A flush waits at the gate.
  bool Holding() const;
  /// Lets the waiting flush go.
  void Release();
  /// Lets every flush through from now on (before the reporter goes).
  void Open();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t arrived_ = 0;
  size_t released_ = 0;
  bool open_ = false;
};

/// One flush as the sinks saw it: its flows, in arrival order, each described by FlowText.
using Flush = std::vector<std::string>;

/// A flow in one line: its key's source, destination and meta, both label sets, the counters
/// and the policy trace.
std::string FlowText(const ::nerova::lumivale::types::Flow& flow);

/// The flows of a sink, gathered by flush (their end time) in order.
std::vector<Flush> ByFlush(const std::vector<::nerova::lumivale::types::FlowPtr>& flows);

/// Two pods "web-*" of namespace "shop" (10.0.0.1, 10.0.0.2) whose egress goes through tier
/// "default": a staged deny of the public range, "allow-pub" (203.0.113.0/24) and "deny-pvt"
/// (10.9.0.0/16); the collector's store learns them from the graph stream.
class FlowPath {
 public:
  explicit FlowPath(config::Config cfg);
  ~FlowPath();

  /// Registers a recording reporter after the flow-log reporter, starts the collector, sends
  /// the graph stream and waits until the collector's store holds both pods.
  void Start();
  /// Packet hits of the two pods: each pod's egress to 203.0.113.10:443 (allowed) and to
  /// 10.9.0.5:5432 (denied); packets and bytes per hit.
  static std::vector<types::PacketInfo> Hits(int64_t packets, int64_t bytes);
  /// The connections of the four tuples with these totals; expired when asked.
  static std::vector<types::ConntrackInfo> Connections(int64_t packets, int64_t bytes, bool expired);
  void Send(const std::vector<types::PacketInfo>& hits);
  void Send(const std::vector<types::ConntrackInfo>& connections);

  /// Steps the clock 50 ms at a time (letting each flush run on its own) until done holds
  /// after a step; false (a test failure) after 120 s of fake time.
  bool StepUntil(const std::function<bool()>& done);
  /// Steps until n more flushes ran.
  bool StepFlushes(int n);
  /// Flushes run so far, and when each ran (time since the start of the clock).
  int Flushes() const { return flushes_; }
  const std::vector<stdx::clock::Duration>& FlushTimes() const { return flushTimes_; }
  /// The time since the start of the clock.
  stdx::clock::Duration Elapsed() const { return clock_.Monotonic() - start_; }
  /// A sample of the collector's and aggregators' metrics, -1 when absent.
  double Metric(const std::string& sample) const { return Sample(registry_.Scrape(), sample); }
  /// The collector's and aggregators' metrics.
  std::string Scrape() const { return registry_.Scrape(); }
  /// Metric updates the collector reported so far.
  size_t Updates() const { return recorder_->Updates().size(); }
  /// The flow logs handed to the named dispatcher so far ("Dispatching log buffer" sizes).
  int64_t Dispatched(std::string_view dispatcher) const;
  /// The dispatchers of the dispatch lines of the last flush, in order, with their sizes.
  std::vector<std::string> LastFlushDispatches() const;

  /// Ends the collector and its reporter (before the flow servers go).
  void Stop();

  CollectorImpl& Collector() { return *collector_; }
  flowlog::FlowLogReporter& Reporter() { return *reporter_; }
  stdx::clock::FakeClock& Clock() { return clock_; }
  tests::LogCapture& Logs() { return logs_; }

 private:
  void WaitUntilStatisticsIdle();
  // Lets the flush of this step, if any, run alone and waits until it is over.
  void RunHeldFlush();

  // The collector's and reporter's clock, whose timers are only their tickers', and the process
  // clock (the aggregators' interval stamps, the flow clients' waits, the health aggregator and
  // the lookups cache), stepped together.
  // The process clock is never freed: the flow clients' tasks may end after the test.
  stdx::clock::FakeClock clock_;
  stdx::clock::FakeClock& processClock_ = *new stdx::clock::FakeClock();
  stdx::time::ScopedClock installed_{processClock_};
  tests::LogCapture logs_;
  std::shared_ptr<FlushGate> gate_ = std::make_shared<FlushGate>();
  health::HealthAggregator health_{processClock_};
  prometheus::Registry registry_;
  FlowMetrics metrics_;
  config::Config cfg_;
  std::shared_ptr<calc::LookupsCache> caches_;
  std::shared_ptr<TestPacketInfoReader> packets_ = std::make_shared<TestPacketInfoReader>();
  std::shared_ptr<TestConntrackInfoReader> conntrack_ = std::make_shared<TestConntrackInfoReader>();
  std::shared_ptr<TestReporter> recorder_ = std::make_shared<TestReporter>();
  stdx::chans::Channel<calc::Event> graph_ = stdx::chans::Channel<calc::Event>::Make(0);
  std::unique_ptr<CollectorImpl> collector_;
  std::shared_ptr<flowlog::FlowLogReporter> reporter_;
  size_t armedTimers_ = 0;
  int flushes_ = 0;
  std::vector<stdx::clock::Duration> flushTimes_;
  const stdx::clock::MonoTime start_ = clock_.Monotonic();
  size_t lastFlushLine_ = 0;
};

}  // namespace nerova::tovak::collector::testing
