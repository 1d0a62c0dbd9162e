/*
 * Drives an EventSequencer through its route and VXLAN callbacks and hands back, on each flush,
 * the events recorded since the one before.
 */
#include "tovak/calc/recording_sequencer_testing.h"

#include "tovak/calc/event_sequencer.h"
#include "tovak/config/config.h"

#include <utility>

namespace nerova::tovak::calc::eventtesting {

struct RecordingSequencer::State {
  State() : config(config::New()), seq(&config) {
    seq.SetCallback([this](const Event& e) { events.push_back(e); });
  }

  // Declared before seq, which is built with its address; State lives on the heap, so that pointer
  // and the callback's captured this stay valid.
  config::Config config;
  EventSequencer seq;
  std::vector<Event> events;
};

RecordingSequencer::RecordingSequencer() : state_(std::make_unique<State>()) {}
RecordingSequencer::~RecordingSequencer() = default;

RouteCallbacks& RecordingSequencer::Routes() { return state_->seq; }
VXLANCallbacks& RecordingSequencer::VTEPs() { return state_->seq; }

std::vector<std::string> RecordingSequencer::Flush() { return CanonicalTexts(FlushEvents()); }

std::vector<Event> RecordingSequencer::FlushEvents() {
  state_->seq.Flush();
  return std::exchange(state_->events, {});
}

}  // namespace nerova::tovak::calc::eventtesting
