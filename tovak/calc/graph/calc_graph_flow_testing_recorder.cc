/*
 * Forwards to the event recorder through three plain functions, so the sequencer's source can
 * create, feed and empty one without its full type.
 */
#include "tovak/calc/graph/calc_graph_flow_testing_internal.h"

#include "tovak/calc/pipeline/event_testing.h"

namespace nerova::tovak::calc::graphtesting::internal {

std::shared_ptr<eventtesting::Recorder> NewRecorder() { return std::make_shared<eventtesting::Recorder>(); }

EventHandler HandlerOf(eventtesting::Recorder& recorder) { return recorder.Handler(); }

Strings Take(eventtesting::Recorder& recorder) { return recorder.Take(); }

}  // namespace nerova::tovak::calc::graphtesting::internal
