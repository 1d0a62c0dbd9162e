#pragma once
// tovak/calc/graph/calc_graph_flow_testing.h: the real graph over the real event sequencer, its events
// recorded, for the tests of what reaches the sequencer's output.
//
//   graphtesting::Harness h([](config::Config& c) { c.RouteSource = "WorkloadIPs"; }, true);
//   h.Send({Put(Wep("web"), Endpoint({{"app", "web"}}, "10.0.0.1/32"))});
//   h.graph->OnStatusUpdated(SyncStatus::kInSync);
//   Strings events = h.Flush();   // the events of the graph's and the sequencer's flush
//
// The sequencer and the lookups cache are known here by name only (their headers are heavy);
// the sequencer and its recorder each compile in a file of their own
// (calc_graph_flow_testing_sequencer.cc, calc_graph_flow_testing_recorder.cc), and the cache's
// endpoints are read through EndpointCacheView.

#include "tovak/calc/graph/calc_graph_testing.h"

#include <functional>
#include <memory>
#include <vector>

namespace nerova::tovak::calc {
struct CalcGraph;
class EventSequencer;
namespace eventtesting {
struct Recorder;
}  // namespace eventtesting
}  // namespace nerova::tovak::calc

namespace nerova::tovak::calc::graphtesting {

/// The events of the given types, in order.
Strings Only(const Strings& events, const Strings& types);

/// The event sequencer over conf (which must outlive it), every event it emits recorded as
/// its text.
class RecordedSequencer {
 public:
  explicit RecordedSequencer(config::Config* conf);
  ~RecordedSequencer();
  RecordedSequencer(const RecordedSequencer&) = delete;
  RecordedSequencer& operator=(const RecordedSequencer&) = delete;

  /// The sequencer, as the graph reports to it.
  PipelineCallbacks& Callbacks();
  /// The sequencer's flush; the events recorded since the last call.
  Strings Flush();

 private:
  // Shared, so that this header needs neither type.
  std::shared_ptr<eventtesting::Recorder> recorder_;
  std::shared_ptr<EventSequencer> seq_;
};

/// The graph of BaseConfig() as configure changes it, with the lookups cache when lookups is
/// true, over a recorded sequencer.
struct Harness {
  explicit Harness(std::function<void(config::Config&)> configure = {}, bool lookups = false);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void Send(const std::vector<Update>& updates);
  /// The graph's flush, then the sequencer's; the events recorded since the last call.
  Strings Flush();

  config::Config conf;

 private:
  std::unique_ptr<RecordedSequencer> seq_;
  std::shared_ptr<LookupsCache> caches_;

 public:
  /// The lookups cache's endpoints (the graph holds the cache only when built with lookups).
  EndpointCacheView endpoints;
  std::unique_ptr<CalcGraph> graph;
};

}  // namespace nerova::tovak::calc::graphtesting
