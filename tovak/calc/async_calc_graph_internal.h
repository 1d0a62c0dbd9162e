#pragma once
// tovak/calc/async_calc_graph_internal.h: what the driver does with its sequencer, compiled in
// async_calc_graph_sequencer.cc alone (the sequencer's header is large to compile). Included
// only by tovak/calc/async_calc_graph*.cc.

#include "tovak/calc/async_calc_graph.h"

namespace nerova::tovak::calc::internal {

/// A sequencer over config (not owned) handing every event to callback.
EventSequencer* NewSequencer(config::ConfigInterface* config, EventHandler callback);
void FlushSequencer(EventSequencer& sequencer);
PipelineCallbacks& AsPipelineCallbacks(EventSequencer& sequencer);

}  // namespace nerova::tovak::calc::internal
