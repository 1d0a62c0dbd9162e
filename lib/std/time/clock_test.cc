// The process-wide clock reads whichever kit clock was installed: a fake clock moves every
// package-level reading, its sleeps end only when the fake passes them, and tickers tick by it.
#include "lib/std/time/clock.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/errors/panic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace nerova::stdx::time {
namespace {

using namespace std::chrono_literals;

TEST(TimeClock, RealByDefaultThenTheInstalledOne) {
  const auto before = std::chrono::system_clock::now();
  const WallTime now = Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::system_clock::now());

  static clock::FakeClock fake;  // installed for the rest of the process: it must outlive it
  SetClock(ClockOver(fake));
  const WallTime start = Now();
  EXPECT_EQ(start, fake.Now());
  fake.Advance(90s);
  EXPECT_EQ(Since(start), 90s);
  EXPECT_EQ(GetClock().Until(start + 100s), 10s);
  EXPECT_EQ(GetClock().Unix(1700000000, 500), WallTime(std::chrono::seconds(1700000000) + 500ns));

  // A sleep ends when the fake passes it, not before.
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    Sleep(5s);
    woke = true;
  });
  fake.WaitForTimers(1);
  fake.Advance(4s);
  EXPECT_FALSE(woke.load());
  fake.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());

  // Tickers and After channels fire by the fake clock.
  TickerPtr ticker = NewTicker(30s);
  chans::Channel<MonoTime> after = GetClock().After(10s);
  fake.Advance(10s);
  EXPECT_TRUE(after.TryRecv().has_value());
  EXPECT_FALSE(ticker->Chan().TryRecv().has_value());
  fake.Advance(20s);
  EXPECT_TRUE(ticker->Chan().TryRecv().has_value());
  ticker->Reset(5s);
  fake.Advance(5s);
  EXPECT_TRUE(ticker->Chan().TryRecv().has_value());
  ticker->Stop();
  fake.Advance(5s);
  EXPECT_FALSE(ticker->Chan().TryRecv().has_value());

  TimerPtr timer = GetClock().NewTimer(3s);
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Reset(1s));
  fake.Advance(1s);
  EXPECT_TRUE(timer->Chan().TryRecv().has_value());

  // A ticker without a positive interval is a programming error.
  EXPECT_THROW(NewTicker(0s), Panic);
  EXPECT_THROW(ticker->Reset(-1s), Panic);
}

}  // namespace
}  // namespace nerova::stdx::time
