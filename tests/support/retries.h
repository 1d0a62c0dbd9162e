#pragma once
// tests/support/retries.h: a task's retries, seen through its log lines on a fake clock.
//
//   const int holder = tests::HoldPort("127.0.0.1", port);   // the server cannot listen
//   StartTheServer(clock);
//   tests::ExpectRetriedEvery(clock, logs, 1s, "Debug port HTTP server failed.  Will retry...",
//                             "bind: Address already in use");

#include "lib/std/clock/fake_clock.h"
#include "tests/support/log_capture.h"

#include <string_view>

namespace nerova::tests {

/// For a task that fails, logs an error line (message, with inFields in its fields) and waits
/// period on clock before it tries again: the first failure makes one line, none comes before
/// period has passed, the second exactly when it has. Returns with the task waiting out the
/// period after its second failure. The task must be the only one arming timers of clock.
void ExpectRetriedEvery(stdx::clock::FakeClock& clock, const LogCapture& logs, stdx::clock::Duration period,
                        std::string_view message, std::string_view inFields);

}  // namespace nerova::tests
