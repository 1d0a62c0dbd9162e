#pragma once
// lib/std/clock/fake_clock.h: a Clock whose time moves only when a test says so.
//
//   FakeClock clock;
//   auto timer = clock.NewTimer(5s);
//   clock.Advance(4s);   // nothing due yet
//   clock.Advance(1s);   // the timer fires now, on this thread
//   EXPECT_TRUE(timer->C().TryRecv());
//
// Time stands still between Advance calls, so every reading in between is equal: the
// behaviour of a coarse system tick, where many readings fall in one tick.
//
// Advance fires every timer, ticker and AfterFunc that falls due up to the new time,
// one at a time in time order (arming order among equal times), with Now() and
// Monotonic() reading each one's own due time while it fires. Deliveries into C never
// block. AfterFunc functions run on the advancing thread before Advance returns, so a
// function must not wait for that thread. A timer armed with a duration of zero or less
// fires at once, on the thread that armed it. Advance is meant to be called from one
// thread at a time; a negative duration does not move time back.

#include <cstddef>
#include <functional>
#include <memory>

#include "lib/std/clock/clock.h"

namespace nerova::stdx::clock {

namespace internal {
class FakeScheduler;
}

class FakeClock final : public Clock {
 public:
  /// Starts at 2024-01-01T00:00:00Z wall time.
  FakeClock();
  explicit FakeClock(WallTime start);
  ~FakeClock() override;

  // Clock
  WallTime Now() const override;
  MonoTime Monotonic() const override;
  TimerPtr NewTimer(Duration d) override;
  Result<TickerPtr> NewTicker(Duration period) override;
  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override;
  chans::Channel<MonoTime> After(Duration d) override;
  /// Ends the child with DeadlineExceeded() when this clock passes d from now; its
  /// Deadline() is that time on this clock's monotonic scale.
  context::CancelableContext WithTimeout(const Context& parent, Duration d) override;

  /// Moves time forward by d, firing what falls due (see the file comment).
  void Advance(Duration d);
  /// Timers, tickers, After channels and timeouts armed now.
  std::size_t ArmedTimers() const;
  /// Blocks until at least count are armed, for tests whose task arms its own timer.
  void WaitForTimers(std::size_t count) const;

 private:
  std::shared_ptr<internal::FakeScheduler> scheduler_;
  WallTime wallStart_;
  MonoTime monoStart_;
};

}  // namespace nerova::stdx::clock
