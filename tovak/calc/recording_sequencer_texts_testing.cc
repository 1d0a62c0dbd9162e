/*
 * Turns events into their canonical texts by loading them into a Recorder and passing on what Take
 * returns.
 */
#include "tovak/calc/recording_sequencer_testing.h"

#include "tovak/calc/event_testing.h"

#include <utility>

namespace nerova::tovak::calc::eventtesting {

std::vector<std::string> CanonicalTexts(std::vector<Event> events) {
  Recorder recorder;
  recorder.events = std::move(events);
  return Canonical(recorder.Take());
}

}  // namespace nerova::tovak::calc::eventtesting
