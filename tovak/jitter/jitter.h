#pragma once
// tovak/jitter/jitter.h: the jittered ticker the agent's background work runs on.
//
//   Ticker            ticks after MinDuration plus a fresh uniform jitter in [0, MaxJitter),
//                     then again after another such period, until stopped
//   TickerInterface   what consumers hold: Channel (the ticks), Done (readable once stopped),
//                     Stop
//   NewTicker         checks both durations, arms the first period and starts the task
//
//   auto ticker = jitter::NewTicker(10s, 1s);
//   for (bool running = true; running;) {
//     chans::Select()
//         .Recv(ticker->Channel(), [&](auto) { Flush(); })
//         .Recv(ticker->Done(), [&](auto) { running = false; })
//         .Wait();
//   }
//
// Delivery: C holds at most one tick and the task one more, the most recent, pending; a
// consumer that falls behind loses ticks but never stalls the ticker. Each tick is the
// monotonic time its period ran out, and periods run from one firing to the next, not from
// when a tick is taken. A jitter of zero ticks every MinDuration exactly.
//
// The task re-arms one one-shot timer of the clock given at construction; with a FakeClock
// every period falls due as that clock advances. Stop may be called from any thread, any
// number of times, and never blocks; destroying the ticker stops it and waits for its task.

#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"

#include <memory>
#include <thread>

namespace nerova::tovak::jitter {

using Duration = stdx::clock::Duration;
using TickChannel = stdx::chans::Channel<stdx::clock::MonoTime>;
using DoneChannel = stdx::chans::Channel<bool>;

/// A ticker as its consumers see it.
class TickerInterface {
 public:
  virtual ~TickerInterface() = default;
  /// The ticks; closed once the ticker has stopped. Never blocks.
  virtual TickChannel Channel() const = 0;
  /// Never written, closed by Stop: readable, for every reader, from then on. Never blocks.
  virtual DoneChannel Done() const = 0;
  /// Stops the ticker; later calls do nothing.
  virtual void Stop() = 0;
};

class Ticker final : public TickerInterface {
 public:
  /// Use NewTicker.
  Ticker(Duration minDuration, Duration maxJitter, stdx::clock::Clock& clock);
  ~Ticker() override;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // TickerInterface
  TickChannel Channel() const override { return C; }
  DoneChannel Done() const override { return stop_; }
  void Stop() override;

  /// The ticks: capacity 1, written only by the ticker's task.
  const TickChannel C;
  /// The fixed part of every period.
  const Duration MinDuration;
  /// The exclusive bound of every period's random part.
  const Duration MaxJitter;

 private:
  // MinDuration plus a draw from the process-wide source.
  Duration NextDelay() const;
  void Run(stdx::clock::TimerPtr timer);

  stdx::clock::Clock& clock_;
  const DoneChannel stop_ = DoneChannel::Make(0);
  std::jthread task_;
};

/// A running ticker. A negative minDuration is a panic-level line "Negative duration" (field
/// "duration"), then a negative maxJitter "Negative jitter" (field "jitter"); either throws
/// Panic. The first tick comes no earlier than minDuration after the call. The clock must
/// outlive the ticker.
std::unique_ptr<Ticker> NewTicker(Duration minDuration, Duration maxJitter,
                                  stdx::clock::Clock& clock = stdx::clock::RealClock());

}  // namespace nerova::tovak::jitter
