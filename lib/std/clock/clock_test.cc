#include "lib/std/clock/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "lib/std/chans/channel.h"
#include "lib/std/context/context.h"

namespace nerova::stdx::clock {
namespace {

using namespace std::chrono_literals;

// Bounds every wait on the real clock, so a timer that never fires fails the test instead
// of hanging it.
constexpr Duration kPatience = 10s;

Context Patient() { return context::WithTimeout(Context::Background(), kPatience).ctx; }

// The real clock reads the system and steady clocks.
TEST(RealClock, ReadsTheSystemClocks) {
  Clock& clock = RealClock();
  EXPECT_EQ(&clock, &RealClock()) << "one process-wide clock";
  const auto wallBefore = std::chrono::system_clock::now();
  const auto monoBefore = std::chrono::steady_clock::now();
  const WallTime wall = clock.Now();
  const MonoTime mono = clock.Monotonic();
  EXPECT_GE(wall, wallBefore);
  EXPECT_LE(wall, std::chrono::system_clock::now());
  EXPECT_GE(mono, monoBefore);
  EXPECT_LE(mono, std::chrono::steady_clock::now());
}

// A real timer fires no earlier than its duration, a ticker keeps ticking, and After
// delivers.
TEST(RealClock, TimersAndTickersFire) {
  Clock& clock = RealClock();
  const MonoTime start = clock.Monotonic();
  TimerPtr timer = clock.NewTimer(2ms);
  std::optional<MonoTime> fired = timer->C().Recv(Patient());
  ASSERT_TRUE(fired.has_value());
  EXPECT_GE(*fired - start, 2ms);

  TickerPtr ticker = clock.NewTicker(1ms).value();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ticker->C().Recv(Patient()).has_value()) << "tick " << i;
  }
  ticker->Stop();
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt) << "Stop withdraws a pending tick";

  EXPECT_TRUE(clock.After(1ms).Recv(Patient()).has_value());
}

// AfterFunc runs its function on a thread of its own; Stop before it is due prevents it.
TEST(RealClock, AfterFuncRunsOnItsOwnTask) {
  Clock& clock = RealClock();
  auto ran = chans::Channel<std::thread::id>::Make(1);
  TimerPtr timer = clock.AfterFunc(1ms, [ran] { ran.TrySend(std::this_thread::get_id()); });
  std::optional<std::thread::id> id = ran.Recv(Patient());
  ASSERT_TRUE(id.has_value());
  EXPECT_NE(*id, std::this_thread::get_id());

  TimerPtr stopped = clock.AfterFunc(1h, [ran] { ran.TrySend(std::this_thread::get_id()); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
}

// When no thread can be started, an AfterFunc function still runs, on the clock's own task,
// and the process goes on.
TEST(RealClock, AfterFuncRunsWithoutASpareThread) {
  Clock& clock = RealClock();
  clock.AfterFunc(0ms, [] {});  // the clock's task is running before threads run out
  // New threads now ask for more stack than the address space holds.
  pthread_attr_t saved;
  ASSERT_EQ(::pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  ::pthread_attr_init(&huge);
  ::pthread_attr_setstacksize(&huge, size_t{1} << 46);
  ASSERT_EQ(::pthread_setattr_default_np(&huge), 0);
  bool noThread = false;
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    noThread = true;
  }
  std::atomic<bool> ran{false};
  TimerPtr timer = clock.AfterFunc(1ms, [&ran] { ran = true; });
  // Waited for by polling: a context deadline might need a thread of its own.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!ran && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ::pthread_setattr_default_np(&saved);
  ::pthread_attr_destroy(&huge);
  ::pthread_attr_destroy(&saved);
  ASSERT_TRUE(noThread) << "threads could still be started";
  EXPECT_TRUE(ran.load());
}

// The real clock's timeout is a true context deadline: DeadlineExceeded, with Deadline()
// set; a huge timeout saturates instead of overflowing.
TEST(RealClock, WithTimeoutIsADeadline) {
  Clock& clock = RealClock();
  auto [ctx, cancel] = clock.WithTimeout(Context::Background(), 1ms);
  EXPECT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(kPatience));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(errors::Is(*ctx.Err(), context::DeadlineExceeded()));

  auto [forever, cancelForever] = clock.WithTimeout(Context::Background(), Duration::max());
  EXPECT_FALSE(forever.Done());
  TimerPtr never = clock.NewTimer(Duration::max());
  EXPECT_TRUE(never->Stop()) << "a saturated timer is armed, not fired";
}

// Sleep waits the duration, or returns the context's error as soon as it is cancelled.
TEST(RealClock, SleepHonoursTheContext) {
  Clock& clock = RealClock();
  const MonoTime start = clock.Monotonic();
  EXPECT_TRUE(clock.Sleep(Context::Background(), 2ms).ok());
  EXPECT_GE(clock.Monotonic() - start, 2ms);

  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(2ms);
    cancel();
  });
  Result<void> slept = clock.Sleep(ctx, 1h);
  ASSERT_FALSE(slept.ok());
  EXPECT_TRUE(errors::Is(slept.error(), context::Canceled()));
}

}  // namespace
}  // namespace nerova::stdx::clock
