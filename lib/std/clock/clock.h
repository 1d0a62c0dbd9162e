#pragma once
// lib/std/clock/clock.h: time through an injectable clock.
//
//   Clock        wall time, monotonic time, timers, tickers, sleeps and deadlines. Code
//                that waits or stamps times takes a Clock&; tests hand it a FakeClock
//                (lib/std/clock/fake_clock.h) and move time by hand.
//   RealClock()  the process-wide clock over std::chrono's system and steady clocks.
//   Timer        a one-shot timer (NewTimer, AfterFunc); Ticker a periodic one.
//
//   auto ticker = clock.NewTicker(10s).value();
//   for (;;) {
//     chans::Select().Recv(ticker->C(), [&](auto) { ReportHealth(); }).Done(ctx).Wait();
//     if (ctx.Done()) break;
//   }
//
// Timers run on the monotonic clock. Durations are added with saturation: a huge duration
// (Duration::max(), 100 years) means "practically never" and does not overflow. A timer
// given a duration of zero or less is due at once.
//
// Delivery: a timer or ticker delivers by a non-blocking send of the monotonic time of the
// firing into C, a channel of capacity 1. A tick that finds C still holding the previous
// one is dropped, so at most one tick is ever pending and ticks never accumulate while the
// consumer is busy.
//
// Stop and Reset withdraw a firing that is still waiting, unreceived, in C: once they
// return, C holds nothing from before the call, and a firing so withdrawn counts as never
// having happened. So Timer::Stop returns true exactly when the consumer will not see this
// arming fire, and the classic `if (!t->Stop()) { t->C().Recv(); }` can only wait when the
// firing was already received.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "lib/std/chans/channel.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

namespace nerova::stdx::clock {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

namespace internal {
class Scheduler;
struct Entry;
}  // namespace internal

/// A one-shot timer. Destroying it stops it. It may outlive its clock (it then never fires).
class Timer {
 public:
  /// Built by a Clock.
  Timer(std::shared_ptr<internal::Scheduler> scheduler, std::shared_ptr<internal::Entry> entry);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  /// Receives the firing time (see the file comment); a nil channel for AfterFunc timers.
  const chans::Channel<MonoTime>& C() const;
  /// Stops the timer. True when the call kept this arming from firing: it was still armed,
  /// or (channel timers) its firing was still unreceived in C and is now withdrawn. False
  /// when it had already been stopped, its firing was received, or its AfterFunc function
  /// has started; Stop never waits for such a function to finish.
  bool Stop();
  /// Re-arms the timer to fire d from now, withdrawing any unreceived firing first; the
  /// result is what Stop would have returned.
  bool Reset(Duration d);
  /// Reset to fire at the monotonic time at (at once when it has passed): for a period
  /// that runs from a firing, which "d from now" would lengthen by the time between
  /// reading the clock and re-arming.
  bool ResetAt(MonoTime at);

 private:
  std::shared_ptr<internal::Scheduler> scheduler_;
  std::shared_ptr<internal::Entry> entry_;
};
using TimerPtr = std::unique_ptr<Timer>;

/// A periodic timer. Destroying it stops it. It may outlive its clock (it then never ticks).
class Ticker {
 public:
  /// Built by a Clock.
  Ticker(std::shared_ptr<internal::Scheduler> scheduler, std::shared_ptr<internal::Entry> entry);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  /// Capacity 1; holds at most one pending tick.
  const chans::Channel<MonoTime>& C() const;
  /// Stops ticking and withdraws a pending tick. Safe from several threads.
  void Stop();
  /// Stops, then ticks every period from now on; period must be positive.
  Result<void> Reset(Duration period);

 private:
  std::shared_ptr<internal::Scheduler> scheduler_;
  std::shared_ptr<internal::Entry> entry_;
};
using TickerPtr = std::unique_ptr<Ticker>;

/// The clock every timed component takes. Safe from several threads.
class Clock {
 public:
  virtual ~Clock() = default;

  /// Wall time (system_clock): for time stamps people read.
  virtual WallTime Now() const = 0;
  /// Monotonic time (steady_clock): for durations, time-outs and rate limits.
  virtual MonoTime Monotonic() const = 0;

  /// A timer that fires once, d from now.
  virtual TimerPtr NewTimer(Duration d) = 0;
  /// A ticker firing every period; an error when period is not positive.
  virtual Result<TickerPtr> NewTicker(Duration period) = 0;
  /// A timer that starts fn d from now, on a task of its own. Its C() is nil.
  virtual TimerPtr AfterFunc(Duration d, std::function<void()> fn) = 0;
  /// A channel receiving the firing time once, d from now (a timer nobody can stop).
  virtual chans::Channel<MonoTime> After(Duration d) = 0;
  /// A child of parent that also ends d from now by this clock, with DeadlineExceeded().
  virtual context::CancelableContext WithTimeout(const Context& parent, Duration d) = 0;

  /// Waits d by this clock. Ok when the time passed; the context's error when ctx ended
  /// first (at once when it had already ended).
  Result<void> Sleep(const Context& ctx, Duration d);
};

/// t + d, clamped to the latest representable time; a negative d counts as zero.
MonoTime AddSaturated(MonoTime t, Duration d);

/// The process-wide real clock. Never destroyed; its timers run on one task, and each
/// AfterFunc function starts on a new thread (on that task itself, delaying later timers,
/// when no thread can be started).
Clock& RealClock();

}  // namespace nerova::stdx::clock
