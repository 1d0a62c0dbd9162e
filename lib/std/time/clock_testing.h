#pragma once
// lib/std/time/clock_testing.h: a test's own clock as the process-wide one, for one scope.
//
//   stdx::clock::FakeClock fake;
//   stdx::time::ScopedClock installed(fake);   // every Now, Sleep and ticker reads fake
//   ...                                        // the real clock again once it goes
//
// Install it before starting any task that reads the clock, and end those tasks before it
// goes; the fake clock must outlive them.

#include "lib/std/clock/clock.h"
#include "lib/std/time/clock.h"

namespace nerova::stdx::time {

class ScopedClock {
 public:
  explicit ScopedClock(clock::Clock& clock) { SetClock(ClockOver(clock)); }
  ~ScopedClock() { SetClock(ClockOver(clock::RealClock())); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace nerova::stdx::time
