#pragma once
// tovak/calc/graph/calc_graph_fuzzer_graph.h: the graph of the calculation graph's fuzz target over a
// real event sequencer, with the lookups cache when asked for. Built in a file of its own: the
// sequencer's and the cache's headers are heavy.

#include <memory>

namespace nerova::tovak::config {
class Config;
}  // namespace nerova::tovak::config

namespace nerova::tovak::calc {
struct CalcGraph;
class EventSequencer;
class LookupsCache;
}  // namespace nerova::tovak::calc

namespace nerova::tovak::calc::graphfuzzing {

class FuzzedGraph {
 public:
  /// The graph of conf (which must outlive it) over a sequencer whose events are dropped, with
  /// a lookups cache when lookups is true.
  FuzzedGraph(config::Config& conf, bool lookups);
  ~FuzzedGraph();
  FuzzedGraph(const FuzzedGraph&) = delete;
  FuzzedGraph& operator=(const FuzzedGraph&) = delete;

  CalcGraph& Graph() { return *graph_; }
  /// The graph's flush, then the sequencer's.
  void Flush();

 private:
  std::unique_ptr<EventSequencer> sequencer_;
  std::unique_ptr<LookupsCache> caches_;
  std::unique_ptr<CalcGraph> graph_;
};

}  // namespace nerova::tovak::calc::graphfuzzing
