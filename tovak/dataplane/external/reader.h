#pragma once
// tovak/dataplane/external/reader.h: the calculation graph's messages numbered into ToDataplane
// envelopes for the flow collector's policy store.
//
//   auto infoC = chans::Channel<calc::Event>::Make(0);   // appended to the graph's outputs
//   auto reader = external::NewDataplaneInfoReader(infoC);
//   collector->SetDataplaneInfoReader(reader);            // the collector starts it
//
// The reader's task takes each message from its input (every hand-off waits for it), wraps it
// with the next sequence number (from 0) and puts the envelope on its output queue of 1000,
// waiting while that queue is full. A message that cannot be wrapped (the DatastoreNotReady
// marker among them) is logged and dropped without using a number. Stop ends the task once it
// is waiting for input again; it does not interrupt a wait on the full output. Destroying the
// reader ends the task in every case, and so does closing the input.

#include "lib/std/chans/channel.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/collector/collector.h"

#include <memory>

namespace nerova::tovak::dataplane::external {

/// A reader of infoC, not yet started.
std::shared_ptr<collector::DataplaneInfoReader> NewDataplaneInfoReader(stdx::chans::Channel<calc::Event> infoC);

}  // namespace nerova::tovak::dataplane::external
