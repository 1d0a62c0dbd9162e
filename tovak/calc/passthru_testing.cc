/*
 * Wires three graph nodes to one dispatcher and one sequencer, so that a test can push updates in
 * and read the resulting events back as sorted text.
 */
#include "tovak/calc/passthru_testing.h"

namespace nerova::tovak::calc::passthrutesting {

using backend::api::Update;

SimpleNodes::SimpleNodes()
    : config_(config::New()), seq_(&config_), passthru_(&seq_), decoder_(&seq_), encap_(&config_, &seq_) {
  seq_.SetCallback(recorder_.Handler());
  passthru_.RegisterWith(dispatcher_);
  decoder_.RegisterWith(dispatcher_);
  encap_.RegisterWith(dispatcher_);
}

std::vector<std::string> SimpleNodes::Send(const std::vector<Update>& updates) {
  for (const Update& u : updates) {
    EXPECT_FALSE(dispatcher_.OnUpdate(u)) << "no node consumes an update";
  }
  // Nodes only record into seq_, so Take must come after this flush.
  seq_.Flush();
  return eventtesting::Canonical(recorder_.Take());
}

}  // namespace nerova::tovak::calc::passthrutesting
