#pragma once
// tovak/collector/flow_path_testing.h: the agent's flow path end to end in tests: a collector
// built by New on a fake clock, fed through its packet, connection-tracking and dataplane-info
// readers, its flow logs going out to real flow servers.
//
//   FlowPath path(cfg);                       // a fake clock, and another as the process clock
//   path.Start();                             // graph stream in the collector's store first
//   path.SendHits(1, 100);                    // through the readers
//   path.StepUntil([&] { return path.Dispatched("socket") > 0; });   // 50 ms steps
//   EXPECT_EQ(ByFlush(flowsTheSinkGot), ExpectedFlushes());
//
// After each step the statistics task finishes what the step made due (a packet it takes
// after the reporting tick comes after the sweep); a flush waits at its start until then and
// runs alone, and the clock moves again only once it is over. So a reporting sweep never
// lands half-way into a flush, and each flush brings what the sweeps before it fed.
//
// The scene: two pods "web-*" of namespace "shop" (10.0.0.1, 10.0.0.2) whose egress goes
// through tier "default": a staged deny of the public range, "allow-pub" (203.0.113.0/24) and
// "deny-pvt" (10.9.0.0/16). Each pod has a connection to 203.0.113.10:443 (allowed) and to
// 10.9.0.5:5432 (denied). Light on purpose: the collector's, the store's and the messages'
// headers stay in the helpers' own files.

#include "lib/std/clock/clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::lumivale::types {
struct Flow;
}  // namespace nerova::lumivale::types

namespace nerova::tovak::config {
class Config;
}  // namespace nerova::tovak::config

namespace nerova::tovak::collector::testing {

using Duration = stdx::clock::Duration;

/// One flush as a sink saw it: its flows, in arrival order, each described by FlowText.
using Flush = std::vector<std::string>;

/// A flow in one line: its key's source, destination and meta, both label sets, the counters
/// and the policy trace.
std::string FlowText(const ::nerova::lumivale::types::Flow& flow);

/// The flows of a sink, gathered by flush (their end time) in order.
std::vector<Flush> ByFlush(const std::vector<std::shared_ptr<const ::nerova::lumivale::types::Flow>>& flows);

/// What each flush of RunScenario brings a sink.
const std::vector<Flush>& ExpectedFlushes();

class FlowPath {
 public:
  /// The collector New builds of cfg, not started.
  explicit FlowPath(const config::Config& cfg);
  ~FlowPath();
  FlowPath(const FlowPath&) = delete;
  FlowPath& operator=(const FlowPath&) = delete;

  /// Starts the collector with its readers and, with pending evaluation on, sends the graph
  /// stream and waits until the collector's store holds both pods.
  void Start();
  /// Packet hits of the four connections, packets and bytes per hit.
  void SendHits(int64_t packets, int64_t bytes);
  /// The four connections (and the late one, once added) with these totals, the replies half.
  void SendConnections(int64_t packets, int64_t bytes, bool expired);
  /// A hit of one more connection, the first pod's from port 45000 to the public address.
  void AddLateFlow();

  /// Steps the clock 50 ms at a time (letting each flush run on its own) until done holds
  /// after a step; false (a test failure) after 120 s of fake time.
  bool StepUntil(const std::function<bool()>& done);
  /// Steps until n more flushes ran.
  bool StepFlushes(int n);
  /// Hits and connections of both pods, their first report flushed after the 5 s delay, one
  /// flush without updates, the connections' end and its flush, and one flush more that finds
  /// every entry gone. dispatcher is the one whose lines show the first report; the dispatch
  /// lines of that flush go to firstFlush.
  void RunScenario(std::string_view dispatcher, std::vector<std::string>* firstFlush = nullptr);
  /// Ends the collector and its reporter (before the flow servers go).
  void Stop();

  /// Flushes run so far, and when each ran (time since the start of the clock).
  int Flushes() const;
  const std::vector<Duration>& FlushTimes() const;
  /// The time since the start of the clock.
  Duration Elapsed() const;
  /// The flow logs handed to the named dispatcher so far ("Dispatching log buffer" sizes).
  int64_t Dispatched(std::string_view dispatcher) const;
  /// The fields of the dispatch lines of the last flush, in order.
  std::vector<std::string> LastFlushDispatches() const;
  /// A sample of the collector's and aggregators' metrics, -1 when absent; all of them.
  double Metric(const std::string& sample) const;
  std::string Scrape() const;

  /// The pending-evaluation ticker's minimum and jitter (none: nothing), the least time
  /// between two evaluations of a flow, the flush ticker's minimum and jitter.
  std::optional<std::pair<Duration, Duration>> PendingTicker() const;
  Duration PolicyEvalMinInterval() const;
  std::pair<Duration, Duration> FlushTicker() const;
  /// Entries left in the reporter's aggregators.
  size_t AggregatorEntries() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace nerova::tovak::collector::testing
