// tovak/calc/driver/async_calc_graph_testing_events.cc: the events' descriptions in the driver's tests,
// the one part of its test support that reads the messages.

#include "tovak/calc/driver/async_calc_graph_testing.h"

#include "tovak/calc/pipeline/event_testing.h"

namespace nerova::tovak::calc::drivertesting {

std::string DescribeEvent(const Event& event) { return eventtesting::Describe(event); }

}  // namespace nerova::tovak::calc::drivertesting
