#include "lib/std/clock/fake_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/std/chans/select.h"
#include "lib/std/context/context.h"

namespace nerova::stdx::clock {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Time stands still between Advance calls and moves exactly by the amount given, wall and
// monotonic together.
TEST(FakeClock, TimeMovesOnlyOnAdvance) {
  const WallTime start{std::chrono::seconds(1700000000)};
  FakeClock clock(start);
  const MonoTime mono = clock.Monotonic();
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.Now(), clock.Now()) << "readings in one tick are equal";
  EXPECT_NE(mono, MonoTime{}) << "a zero monotonic time must not read as now";
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now() - start, 1500ms);
  EXPECT_EQ(clock.Monotonic() - mono, 1500ms);
  clock.Advance(-1s);
  EXPECT_EQ(clock.Monotonic() - mono, 1500ms) << "time never moves back";
}

// A timer fires when time reaches its due time, not a nanosecond earlier, and delivers
// that time.
TEST(FakeClock, TimerFiresExactlyWhenDue) {
  FakeClock clock;
  const MonoTime due = clock.Monotonic() + 5s;
  TimerPtr timer = clock.NewTimer(5s);
  clock.Advance(5s - 1ns);
  EXPECT_EQ(timer->C().TryRecv(), std::nullopt);
  clock.Advance(1ns);
  EXPECT_EQ(timer->C().TryRecv(), std::optional<MonoTime>(due));
  clock.Advance(1h);
  EXPECT_EQ(timer->C().TryRecv(), std::nullopt) << "a one-shot timer fires once";
}

// Within one Advance, due timers fire in time order (arming order among equal times), each
// seeing its own due time as now.
TEST(FakeClock, AdvanceFiresInTimeOrder) {
  FakeClock clock;
  const MonoTime start = clock.Monotonic();
  std::vector<std::string> fired;
  auto note = [&](std::string name) {
    return [&, name] { fired.push_back(name + "@" + std::to_string((clock.Monotonic() - start) / 1s)); };
  };
  TimerPtr c = clock.AfterFunc(3s, note("c"));
  TimerPtr a = clock.AfterFunc(1s, note("a"));
  TimerPtr b1 = clock.AfterFunc(2s, note("b1"));
  TimerPtr b2 = clock.AfterFunc(2s, note("b2"));
  TimerPtr late = clock.AfterFunc(10s, note("late"));
  clock.Advance(5s);
  EXPECT_THAT(fired, ElementsAre("a@1", "b1@2", "b2@2", "c@3"));
  EXPECT_EQ(clock.Monotonic() - start, 5s);
  EXPECT_EQ(clock.ArmedTimers(), 1u);
}

// A ticker holds at most one pending tick however many periods pass unconsumed, and a
// consumed tick is never delivered again.
TEST(FakeClock, TickerHoldsAtMostOnePendingTick) {
  FakeClock clock;
  TickerPtr ticker = clock.NewTicker(10ms).value();
  EXPECT_EQ(ticker->C().Cap(), 1u);
  clock.Advance(100ms);
  EXPECT_TRUE(ticker->C().TryRecv().has_value());
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt) << "ticks must not accumulate";
  clock.Advance(9ms);
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt) << "the same tick fired twice";
  clock.Advance(1ms);
  EXPECT_TRUE(ticker->C().TryRecv().has_value());
}

// Stop ends ticking and withdraws a pending tick; Reset restarts with a new period;
// non-positive periods are refused.
TEST(FakeClock, TickerStopAndReset) {
  FakeClock clock;
  EXPECT_FALSE(clock.NewTicker(0s).ok());
  EXPECT_FALSE(clock.NewTicker(-1s).ok());
  TickerPtr ticker = clock.NewTicker(1s).value();
  clock.Advance(1s);
  ticker->Stop();
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt) << "Stop withdraws the pending tick";
  clock.Advance(10s);
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt) << "a stopped ticker ticked";
  EXPECT_EQ(clock.ArmedTimers(), 0u);

  ASSERT_TRUE(ticker->Reset(3s).ok());
  clock.Advance(2s);
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_TRUE(ticker->C().TryRecv().has_value());
  EXPECT_FALSE(ticker->Reset(0s).ok());
}

// Timer::Stop and Reset in each state: what they return and what C holds afterwards.
TEST(FakeClock, TimerStopAndResetByState) {
  struct Case {
    const char* name;
    Duration advanceBefore;  // from arming (5 s) to the call
    bool receiveBefore;      // the consumer took the firing before the call
    bool stopTwice;
    bool wantStop;
  };
  const Case cases[] = {
      {"armed", 4s, false, false, true},
      {"fired, not received", 5s, false, false, true},
      {"fired and received", 5s, true, false, false},
      {"already stopped", 4s, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TimerPtr timer = clock.NewTimer(5s);
    clock.Advance(c.advanceBefore);
    if (c.receiveBefore) {
      ASSERT_TRUE(timer->C().TryRecv().has_value());
    }
    if (c.stopTwice) {
      timer->Stop();
    }
    EXPECT_EQ(timer->Stop(), c.wantStop);
    EXPECT_EQ(timer->C().TryRecv(), std::nullopt) << "C holds nothing from before Stop";
    clock.Advance(1h);
    EXPECT_EQ(timer->C().TryRecv(), std::nullopt) << "a stopped timer fired";

    // Reset re-arms from now whatever the state was, and the timer fires once more.
    const MonoTime due = clock.Monotonic() + 2s;
    EXPECT_FALSE(timer->Reset(2s));
    clock.Advance(2s);
    EXPECT_EQ(timer->C().TryRecv(), std::optional<MonoTime>(due));
  }
}

// Reset of a timer whose firing is unreceived discards that firing: the consumer sees only
// the new one.
TEST(FakeClock, ResetDiscardsAnUnreceivedFiring) {
  FakeClock clock;
  TimerPtr timer = clock.NewTimer(1s);
  clock.Advance(1s);
  const MonoTime due = clock.Monotonic() + 5s;
  EXPECT_TRUE(timer->Reset(5s)) << "the withdrawn firing counts as stopped in time";
  EXPECT_EQ(timer->C().TryRecv(), std::nullopt);
  clock.Advance(5s);
  EXPECT_EQ(timer->C().TryRecv(), std::optional<MonoTime>(due));
}

// ResetAt fires at the time it names, however far the clock moved since the firing it
// counts from; a time already passed fires at once, at the clock's time.
TEST(FakeClock, ResetAtFiresAtTheTimeItNames) {
  FakeClock clock;
  TimerPtr timer = clock.NewTimer(1s);
  clock.Advance(1500ms);
  const std::optional<MonoTime> fired = timer->C().TryRecv();
  ASSERT_TRUE(fired.has_value());
  EXPECT_FALSE(timer->ResetAt(*fired + 700ms)) << "its firing was received";
  clock.Advance(199ms);
  EXPECT_EQ(timer->C().TryRecv(), std::nullopt);
  clock.Advance(1ms);
  EXPECT_EQ(timer->C().TryRecv(), std::optional<MonoTime>(*fired + 700ms));

  EXPECT_FALSE(timer->ResetAt(*fired));
  EXPECT_EQ(timer->C().TryRecv(), std::optional<MonoTime>(clock.Monotonic()));
}

// AfterFunc runs its function once when due; Stop before that prevents it and says so;
// a due time of zero runs it at once.
TEST(FakeClock, AfterFunc) {
  FakeClock clock;
  int runs = 0;
  TimerPtr timer = clock.AfterFunc(1s, [&] { ++runs; });
  EXPECT_TRUE(timer->C().IsNil());
  clock.Advance(1s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(timer->Stop()) << "the function already ran";
  clock.Advance(1h);
  EXPECT_EQ(runs, 1);

  TimerPtr stopped = clock.AfterFunc(1s, [&] { ++runs; });
  EXPECT_TRUE(stopped->Stop());
  clock.Advance(1h);
  EXPECT_EQ(runs, 1);

  TimerPtr now = clock.AfterFunc(0s, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
  {
    TimerPtr dropped = clock.AfterFunc(1s, [&] { ++runs; });
  }
  clock.Advance(1h);
  EXPECT_EQ(runs, 2) << "destroying a timer stops it";
}

// Huge durations saturate instead of overflowing, and a very long ticker still ticks.
TEST(FakeClock, HugeDurationsSaturate) {
  FakeClock clock;
  TimerPtr never = clock.NewTimer(Duration::max());
  TickerPtr slow = clock.NewTicker(std::chrono::seconds(4294967295LL)).value();
  auto [ctx, cancel] = clock.WithTimeout(Context::Background(), Duration::max());
  clock.Advance(std::chrono::seconds(4294967295LL));
  EXPECT_TRUE(slow->C().TryRecv().has_value());
  EXPECT_EQ(never->C().TryRecv(), std::nullopt);
  EXPECT_FALSE(ctx.Done());
}

// After delivers once; WithTimeout ends its context exactly when the fake time passes the
// timeout, or with its parent.
TEST(FakeClock, AfterAndWithTimeout) {
  FakeClock clock;
  chans::Channel<MonoTime> after = clock.After(2s);
  auto [ctx, cancel] = clock.WithTimeout(Context::Background(), 3s);
  clock.Advance(2s);
  EXPECT_TRUE(after.TryRecv().has_value());
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1s);
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(errors::Is(*ctx.Err(), context::DeadlineExceeded()));

  auto [parent, cancelParent] = context::WithCancel(Context::Background());
  auto [child, cancelChild] = clock.WithTimeout(parent, 1h);
  cancelParent();
  EXPECT_TRUE(child.Done());

  auto [immediate, cancelImmediate] = clock.WithTimeout(Context::Background(), 0s);
  EXPECT_TRUE(immediate.Done());
}

// A timeout that ends early, by its cancel or by its parent's end, is disarmed as a real
// deadline is: it no longer counts among the armed timers (which WaitForTimers relies on),
// and time passing it changes nothing.
TEST(FakeClock, TimeoutEndedEarlyIsDisarmed) {
  FakeClock clock;
  auto [parent, cancelParent] = context::WithCancel(Context::Background());
  auto [byCancel, cancel] = clock.WithTimeout(Context::Background(), 1h);
  auto [byParent, cancelByParent] = clock.WithTimeout(parent, 2h);
  auto [live, cancelLive] = clock.WithTimeout(Context::Background(), 3h);
  EXPECT_EQ(clock.ArmedTimers(), 3u);
  cancel();
  cancelParent();
  EXPECT_EQ(clock.ArmedTimers(), 1u);
  clock.Advance(3h);
  EXPECT_TRUE(errors::Is(*byCancel.Err(), context::Canceled()));
  EXPECT_TRUE(errors::Is(*byParent.Err(), context::Canceled()));
  EXPECT_TRUE(errors::Is(*live.Err(), context::DeadlineExceeded()));
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  cancelByParent();
  cancelLive();
}

// Sleep returns once the fake time passed, and with the context's error when it is
// cancelled first or had already ended.
TEST(FakeClock, SleepWithContext) {
  FakeClock clock;
  {
    std::optional<Result<void>> slept;
    std::jthread sleeper([&] { slept = clock.Sleep(Context::Background(), 1h); });
    clock.WaitForTimers(1);
    clock.Advance(1h);
    sleeper.join();
    ASSERT_TRUE(slept.has_value());
    EXPECT_TRUE(slept->ok());
  }
  {
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    std::optional<Result<void>> slept;
    std::jthread sleeper([&, ctx = ctx] { slept = clock.Sleep(ctx, 1h); });
    clock.WaitForTimers(1);
    cancel();
    sleeper.join();
    ASSERT_TRUE(slept.has_value());
    ASSERT_FALSE(slept->ok());
    EXPECT_TRUE(errors::Is(slept->error(), context::Canceled()));
    Result<void> again = clock.Sleep(ctx, 0s);
    ASSERT_FALSE(again.ok()) << "an ended context wins even over a zero sleep";
    EXPECT_TRUE(errors::Is(again.error(), context::Canceled()));
  }
  EXPECT_TRUE(clock.Sleep(Context::Background(), 0s).ok());
}

// A consumer selecting on a ticker while another thread advances sees strictly increasing
// tick times (no tick twice) and never more ticks than periods passed; Stop from two threads
// at once is safe.
TEST(FakeClock, TickerUnderConcurrentConsumer) {
  FakeClock clock;
  TickerPtr ticker = clock.NewTicker(1ms).value();
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::vector<MonoTime> ticks;
  std::jthread consumer([&, ctx = ctx] {
    while (!ctx.Done()) {
      chans::Select().Recv(ticker->C(), [&](std::optional<MonoTime> t) { ticks.push_back(*t); }).Done(ctx).Wait();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    clock.Advance(1ms);
    if (i % 100 == 99) {
      while (ticker->C().Len() != 0) {
        std::this_thread::yield();  // let the consumer catch up now and then
      }
    }
  }
  {
    std::jthread a([&] { ticker->Stop(); });
    std::jthread b([&] { ticker->Stop(); });
  }
  cancel();
  consumer.join();
  EXPECT_LE(ticks.size(), 2000u);
  EXPECT_GE(ticks.size(), 20u);
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    ASSERT_LT(ticks[i - 1], ticks[i]) << "tick " << i << " repeats or goes back";
  }
}

// Timers may outlive their clock: they never fire and stopping them is safe.
TEST(FakeClock, TimersOutliveTheClock) {
  TimerPtr timer;
  TickerPtr ticker;
  {
    FakeClock clock;
    timer = clock.NewTimer(1s);
    ticker = clock.NewTicker(1s).value();
  }
  EXPECT_TRUE(timer->Stop());
  ticker->Stop();
}

}  // namespace
}  // namespace nerova::stdx::clock
