#pragma once
// tovak/calc/graph/calc_graph_flow_testing_internal.h: the event recorder of RecordedSequencer, compiled
// apart from the sequencer (each of their headers is heavy).

#include "tovak/calc/graph/calc_graph_testing.h"
#include "tovak/calc/pipeline/event.h"

#include <memory>

namespace nerova::tovak::calc::eventtesting {
struct Recorder;
}  // namespace nerova::tovak::calc::eventtesting

namespace nerova::tovak::calc::graphtesting::internal {

std::shared_ptr<eventtesting::Recorder> NewRecorder();
/// Where the sequencer hands the recorder its events.
EventHandler HandlerOf(eventtesting::Recorder& recorder);
/// The recorder's descriptions since the last call (Recorder::Take).
Strings Take(eventtesting::Recorder& recorder);

}  // namespace nerova::tovak::calc::graphtesting::internal
