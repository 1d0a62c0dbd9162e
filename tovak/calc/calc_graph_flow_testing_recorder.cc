/*
 * Wraps making an event recorder, getting its handler and taking its recorded events in free
 * functions.
 */
#include "tovak/calc/calc_graph_flow_testing_internal.h"

#include "tovak/calc/event_testing.h"

namespace nerova::tovak::calc::graphtesting::internal {

std::shared_ptr<eventtesting::Recorder> NewRecorder() { return std::make_shared<eventtesting::Recorder>(); }

// Takes no share of the ownership NewRecorder returns; the caller keeps holding it.
EventHandler HandlerOf(eventtesting::Recorder& recorder) { return recorder.Handler(); }

Strings Take(eventtesting::Recorder& recorder) { return recorder.Take(); }

}  // namespace nerova::tovak::calc::graphtesting::internal
