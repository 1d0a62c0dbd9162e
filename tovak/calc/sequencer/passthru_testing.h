#pragma once
// tovak/calc/sequencer/passthru_testing.h: the pass-through, the profile decoder and the encapsulation
// resolver on one dispatcher, ending in a real sequencer, for their tests.

#include "lib/backend/api/syncer.h"
#include "tovak/config/config.h"
#include "tovak/dispatcher/dispatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::calc::passthrutesting {

// The pass-through, the profile decoder and the encapsulation resolver on one dispatcher,
// ending in a real sequencer.
class SimpleNodes : public ::testing::Test {
 protected:
  SimpleNodes();
  ~SimpleNodes() override;

  /// Sends updates, which no node may consume, and gives the next flush in canonical order.
  std::vector<std::string> Send(const std::vector<backend::api::Update>& updates);

  config::Config config_;
  dispatcher::Dispatcher dispatcher_;

 private:
  // The sequencer with its recorder and the three nodes, in passthru_testing.cc so that the
  // tests compile none of them.
  struct Nodes;
  std::unique_ptr<Nodes> nodes_;
};

}  // namespace nerova::tovak::calc::passthrutesting
