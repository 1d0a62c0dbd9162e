/*
 * Builds a calculation graph whose output goes to a real event sequencer, and discards each event
 * the sequencer emits.
 */
#include "tovak/calc/graph/calc_graph_fuzzer_graph.h"

#include "tovak/calc/graph/calc_graph.h"
#include "tovak/calc/lookups/lookups_cache.h"
#include "tovak/calc/sequencer/event_sequencer.h"
#include "tovak/config/config.h"

namespace nerova::tovak::calc::graphfuzzing {

FuzzedGraph::FuzzedGraph(config::Config& conf, bool lookups) : sequencer_(std::make_unique<EventSequencer>(&conf)) {
  sequencer_->SetCallback([](const Event&) {});
  caches_ = lookups ? NewLookupsCache() : nullptr;
  graph_ = NewCalculationGraph(*sequencer_, caches_.get(), conf, [] {});
}

// Defined here, where the types behind the unique_ptr members are complete, as their deletion
// requires.
FuzzedGraph::~FuzzedGraph() = default;

void FuzzedGraph::Flush() {
  graph_->Flush();
  sequencer_->Flush();
}

}  // namespace nerova::tovak::calc::graphfuzzing
