/*
 * Joins the three graph nodes under test to one dispatcher and one sequencer whose output is
 * recorded. Send pushes updates through the dispatcher, flushes once and returns the recorded
 * texts.
 */
#include "tovak/calc/sequencer/passthru_testing.h"

#include "tovak/calc/pipeline/event_testing.h"
#include "tovak/calc/sequencer/encapsulation.h"
#include "tovak/calc/sequencer/event_sequencer.h"
#include "tovak/calc/sequencer/passthru.h"

namespace nerova::tovak::calc::passthrutesting {

using backend::api::Update;

// seq is declared first because the three nodes keep a pointer to it: it is built before them and
// destroyed after them.
struct SimpleNodes::Nodes {
  Nodes(config::Config* config, dispatcher::Dispatcher& dispatcher)
      : seq(config), passthru(&seq), decoder(&seq), encap(config, &seq) {
    seq.SetCallback(recorder.Handler());
    passthru.RegisterWith({.allUpdates = &dispatcher});
    decoder.RegisterWith({.allUpdates = &dispatcher});
    encap.RegisterWith({.allUpdates = &dispatcher});
  }

  EventSequencer seq;
  eventtesting::Recorder recorder;
  DataplanePassthru passthru;
  ProfileDecoder decoder;
  EncapsulationResolver encap;
};

SimpleNodes::SimpleNodes() : config_(config::New()), nodes_(std::make_unique<Nodes>(&config_, dispatcher_)) {}

// Defined here, where Nodes is complete, because the unique_ptr's destructor needs the full type.
SimpleNodes::~SimpleNodes() = default;

std::vector<std::string> SimpleNodes::Send(const std::vector<Update>& updates) {
  for (const Update& u : updates) {
    EXPECT_FALSE(dispatcher_.OnUpdate(u)) << "no node consumes an update";
  }
  // One flush for the whole batch, so updates sent together are seen in the sequencer's order.
  nodes_->seq.Flush();
  return eventtesting::Canonical(nodes_->recorder.Take());
}

}  // namespace nerova::tovak::calc::passthrutesting
