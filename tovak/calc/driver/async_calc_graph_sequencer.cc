// tovak/calc/driver/async_calc_graph_sequencer.cc: the driver's sequencer, made, flushed and destroyed.

#include "tovak/calc/driver/async_calc_graph_internal.h"

#include "tovak/calc/sequencer/event_sequencer.h"

#include <utility>

namespace nerova::tovak::calc {

// Holds the operations that need the sequencer's complete type, so that other driver code can keep
// a mere pointer to it and still have its destructor run.
void internal::SequencerDeleter::operator()(EventSequencer* sequencer) const { delete sequencer; }

namespace internal {

EventSequencer* NewSequencer(config::ConfigInterface* config, EventHandler callback) {
  // Ownership passes to the caller with the raw pointer; SequencerDeleter is the matching way to
  // free it.
  auto* sequencer = new EventSequencer(config);
  sequencer->SetCallback(std::move(callback));
  return sequencer;
}

void FlushSequencer(EventSequencer& sequencer) { sequencer.Flush(); }

PipelineCallbacks& AsPipelineCallbacks(EventSequencer& sequencer) { return sequencer; }

}  // namespace internal
}  // namespace nerova::tovak::calc
