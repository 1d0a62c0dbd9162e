/*
 * Steps a fake clock to one nanosecond short of the period, then onto it, counting the matching
 * error lines at each stop.
 */
#include "tests/support/retries.h"

#include <gtest/gtest.h>

#include <chrono>

namespace nerova::tests {

void ExpectRetriedEvery(stdx::clock::FakeClock& clock, const LogCapture& logs, stdx::clock::Duration period,
                        std::string_view message, std::string_view inFields) {
  namespace log = platform::log;
  const auto count = [&] { return logs.Count(log::Level::kError, message, inFields); };
  clock.WaitForTimers(1);  // the task waits out its period: its line is written
  const size_t first = count();
  EXPECT_EQ(first, 1u) << "one line per failure, with " << inFields;
  clock.Advance(period - std::chrono::nanoseconds(1));
  clock.WaitForTimers(1);
  EXPECT_EQ(count(), first) << "no attempt before the period has passed";
  clock.Advance(std::chrono::nanoseconds(1));
  // The task arms this timer only after logging its second failure, so waiting here keeps the
  // count from running ahead of the line.
  clock.WaitForTimers(1);
  EXPECT_EQ(count(), first + 1) << "the next attempt when it has";
}

}  // namespace nerova::tests
