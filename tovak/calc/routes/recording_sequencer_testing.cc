/*
 * Couples an event sequencer to a recorder through the sequencer's callback. Either flush first
 * makes the sequencer emit, then hands over what the recorder gathered.
 */
#include "tovak/calc/routes/recording_sequencer_testing.h"

#include "tovak/calc/pipeline/event_testing.h"
#include "tovak/calc/sequencer/event_sequencer.h"
#include "tovak/config/config.h"

#include <utility>

namespace nerova::tovak::calc::eventtesting {

struct RecordingSequencer::State {
  State() : config(config::New()), seq(&config) { seq.SetCallback(recorder.Handler()); }

  // Stands before seq, which is built from its address and so must not outlive it.
  config::Config config;
  EventSequencer seq;
  Recorder recorder;
};

RecordingSequencer::RecordingSequencer() : state_(std::make_unique<State>()) {}
RecordingSequencer::~RecordingSequencer() = default;

RouteCallbacks& RecordingSequencer::Routes() { return state_->seq; }
VXLANCallbacks& RecordingSequencer::VTEPs() { return state_->seq; }

std::vector<std::string> RecordingSequencer::Flush() {
  state_->seq.Flush();
  return Canonical(state_->recorder.Take());
}

std::vector<Event> RecordingSequencer::FlushEvents() {
  state_->seq.Flush();
  // The exchange leaves the recorder empty, so the next flush starts afresh.
  return std::exchange(state_->recorder.events, {});
}

}  // namespace nerova::tovak::calc::eventtesting
