/*
 * Joins a real event sequencer to a recorder, so that flushing the one yields the texts of the
 * other.
 */
#include "tovak/calc/graph/calc_graph_flow_testing.h"

#include "tovak/calc/graph/calc_graph_flow_testing_internal.h"
#include "tovak/calc/sequencer/event_sequencer.h"

namespace nerova::tovak::calc::graphtesting {

RecordedSequencer::RecordedSequencer(config::Config* conf)
    : recorder_(internal::NewRecorder()), seq_(std::make_shared<EventSequencer>(conf)) {
  seq_->SetCallback(internal::HandlerOf(*recorder_));
}

RecordedSequencer::~RecordedSequencer() = default;

PipelineCallbacks& RecordedSequencer::Callbacks() { return *seq_; }

Strings RecordedSequencer::Flush() {
  // Flushing emits the pending events into the recorder, so it must precede the take.
  seq_->Flush();
  return internal::Take(*recorder_);
}

}  // namespace nerova::tovak::calc::graphtesting
