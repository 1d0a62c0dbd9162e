#pragma once
// tovak/calc/passthru_testing.h: the pass-through, the profile decoder and the encapsulation
// resolver on one dispatcher, ending in a real sequencer, for their tests.

#include "lib/backend/api/syncer.h"
#include "tovak/calc/encapsulation.h"
#include "tovak/calc/event_sequencer.h"
#include "tovak/calc/event_testing.h"
#include "tovak/calc/passthru.h"
#include "tovak/config/config.h"
#include "tovak/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc::passthrutesting {

// The pass-through, the profile decoder and the encapsulation resolver on one dispatcher,
// ending in a real sequencer.
class SimpleNodes : public ::testing::Test {
 protected:
  SimpleNodes();

  /// Sends updates, which no node may consume, and gives the next flush in canonical order.
  std::vector<std::string> Send(const std::vector<backend::api::Update>& updates);

  config::Config config_;
  EventSequencer seq_;
  eventtesting::Recorder recorder_;
  dispatcher::Dispatcher dispatcher_;
  DataplanePassthru passthru_;
  ProfileDecoder decoder_;
  EncapsulationResolver encap_;
};

}  // namespace nerova::tovak::calc::passthrutesting
