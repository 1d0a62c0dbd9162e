#pragma once
// tovak/calc/driver/async_calc_graph_internal.h: the driver's map of update counters, and what it does
// with its sequencer, compiled in async_calc_graph_sequencer.cc alone (the sequencer's header is
// large to compile). Included only by tovak/calc/async_calc_graph*.cc.

#include "tovak/calc/driver/async_calc_graph.h"

#include <absl/container/flat_hash_map.h>

namespace nerova::tovak::config {
class ConfigInterface;
}  // namespace nerova::tovak::config

namespace nerova::tovak::calc {

struct AsyncCalcGraph::UpdateCounters {
  absl::flat_hash_map<std::type_index, ::prometheus::Counter*> byType;
};

}  // namespace nerova::tovak::calc

namespace nerova::tovak::calc::internal {

/// A sequencer over config (not owned) handing every event to callback.
EventSequencer* NewSequencer(config::ConfigInterface* config, EventHandler callback);
void FlushSequencer(EventSequencer& sequencer);
PipelineCallbacks& AsPipelineCallbacks(EventSequencer& sequencer);

}  // namespace nerova::tovak::calc::internal
