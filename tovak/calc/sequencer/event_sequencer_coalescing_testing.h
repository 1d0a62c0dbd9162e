#pragma once
// tovak/calc/sequencer/event_sequencer_coalescing_testing.h: the case table of the sequencer's coalescing
// tests, whose cases stand in two files by kind: what some operations leave for the next flush.

#include "tovak/calc/sequencer/event_sequencer.h"
#include "tovak/calc/sequencer/event_sequencer_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc::sequencertesting {

using Ops = void (*)(EventSequencer&);

struct CoalescingCase {
  std::string name;
  Ops sentBefore;  // then flushed, its messages dropped
  Ops ops;
  std::vector<std::string> next;  // the next flush, any order within a step
};

class EventSequencerCoalescing : public EventSequencerFixture,
                                 public ::testing::WithParamInterface<CoalescingCase> {};

/// The case's own name, as the test's.
inline std::string CaseName(const ::testing::TestParamInfo<CoalescingCase>& info) { return info.param.name; }

}  // namespace nerova::tovak::calc::sequencertesting
