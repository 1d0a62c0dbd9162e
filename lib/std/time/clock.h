#pragma once
// lib/std/time/clock.h: the process-wide clock of the flow transport, over the kit's clocks.
//
//   Clock       After, NewTicker, NewTimer, Now, Since, Sleep, Unix, Until
//   Ticker      Chan, Reset, Stop             Timer   Chan, Reset, Stop
//   Now(), Since(t), Sleep(d), NewTicker(d)   the same operations on the process-wide clock
//   SetClock(ClockOver(fake))                 every later reading goes through a test's clock
//
//   auto ticker = time::NewTicker(30s);
//   while (ticker->Chan().Recv(ctx)) { cache.DeleteExpired(); }
//
// Nothing here keeps time of its own: each Clock is a view of a lib/std/clock Clock (the real
// one unless a test installs another), whose timers, tickers and sleeps it hands out. Wall
// readings (Now, Unix) are system_clock times; ticks and timer firings carry the monotonic
// time of the firing, as the kit's channels do.
//
// The process-wide instance starts as the view of the real clock. SetClock replaces it; it is
// meant to run before any task that reads the clock starts (tests call it first), and the
// replaced instance stays alive for the process, so a late reader never sees a freed clock.
// Every operation is safe from any thread.

#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace nerova::stdx::time {

using WallTime = clock::WallTime;
using MonoTime = clock::MonoTime;
using Duration = clock::Duration;

/// A periodic ticker; destroying it stops it.
class Ticker {
 public:
  explicit Ticker(clock::TickerPtr ticker) : ticker_(std::move(ticker)) {}
  /// Holds at most one pending tick.
  const chans::Channel<MonoTime>& Chan() const { return ticker_->C(); }
  /// Ticks every d from now on; a d that is not positive is a programming error (Panic).
  void Reset(Duration d);
  void Stop() { ticker_->Stop(); }

 private:
  clock::TickerPtr ticker_;
};
using TickerPtr = std::unique_ptr<Ticker>;

/// A one-shot timer; destroying it stops it.
class Timer {
 public:
  explicit Timer(clock::TimerPtr timer) : timer_(std::move(timer)) {}
  const chans::Channel<MonoTime>& Chan() const { return timer_->C(); }
  /// Fires d from now; whether the call kept an earlier arming from firing.
  bool Reset(Duration d) { return timer_->Reset(d); }
  /// Whether the call kept the timer from firing.
  bool Stop() { return timer_->Stop(); }

 private:
  clock::TimerPtr timer_;
};
using TimerPtr = std::unique_ptr<Timer>;

class Clock {
 public:
  virtual ~Clock() = default;
  /// Receives the firing time once, d from now.
  virtual chans::Channel<MonoTime> After(Duration d) = 0;
  /// Ticks every d; a d that is not positive is a programming error (Panic).
  virtual TickerPtr NewTicker(Duration d) = 0;
  virtual TimerPtr NewTimer(Duration d) = 0;
  virtual WallTime Now() const = 0;
  virtual Duration Since(WallTime t) const = 0;
  /// Waits d by this clock; never cut short.
  virtual void Sleep(Duration d) = 0;
  /// The time of sec seconds and nsec nanoseconds after the Unix epoch.
  virtual WallTime Unix(int64_t sec, int64_t nsec) const = 0;
  virtual Duration Until(WallTime t) const = 0;
};

/// A Clock reading source, which must outlive it (and, once installed, the process's users).
std::unique_ptr<Clock> ClockOver(clock::Clock& source);

/// The process-wide instance.
Clock& GetClock();
/// Replaces the process-wide instance (see the file comment).
void SetClock(std::unique_ptr<Clock> clock);

inline WallTime Now() { return GetClock().Now(); }
inline Duration Since(WallTime t) { return GetClock().Since(t); }
inline void Sleep(Duration d) { GetClock().Sleep(d); }
inline TickerPtr NewTicker(Duration d) { return GetClock().NewTicker(d); }

}  // namespace nerova::stdx::time
