// The jittered ticker on a fake clock with a seeded source: periods within their bounds and
// measured from firing to firing, a late consumer's two ticks, Stop before the first firing,
// Stop from two threads at once, and the panics on negative durations.

#include "tovak/jitter/jitter.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/errors/panic.h"
#include "lib/std/rand/rand.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::jitter {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;
using stdx::clock::FakeClock;
using stdx::clock::MonoTime;

// Advances clock one millisecond at a time until count ticks were read from the ticker,
// taking each as soon as its period runs out; their times.
std::vector<MonoTime> TakeTicks(FakeClock& clock, Ticker& ticker, size_t count) {
  std::vector<MonoTime> ticks;
  while (ticks.size() < count) {
    clock.Advance(1ms);
    clock.WaitForTimers(1);  // the task has taken the firing, offered it and re-armed
    if (auto tick = ticker.Channel().TryRecv()) {
      ticks.push_back(*tick);
    }
  }
  return ticks;
}

struct PeriodCase {
  std::string name;
  Duration minDuration;
  Duration maxJitter;
};

// 200 periods of each ticker lie in [min, min + jitter) from one firing to the next (the
// first from construction); with a jitter they are not all equal, without one they all are.
TEST(Ticker, PeriodsLieWithinTheirBounds) {
  const PeriodCase cases[] = {{"100ms and 10ms", 100ms, 10ms}, {"no jitter", 100ms, 0ms}, {"1ms jitter", 50ms, 1ms}};
  for (const PeriodCase& c : cases) {
    SCOPED_TRACE(c.name);
    stdx::rand::Seed(2024);
    FakeClock clock;
    const MonoTime start = clock.Monotonic();
    auto ticker = NewTicker(c.minDuration, c.maxJitter, clock);
    EXPECT_EQ(ticker->MinDuration, c.minDuration);
    EXPECT_EQ(ticker->MaxJitter, c.maxJitter);
    const std::vector<MonoTime> ticks = TakeTicks(clock, *ticker, 200);
    std::set<Duration> periods;
    MonoTime last = start;
    for (const MonoTime tick : ticks) {
      const Duration period = tick - last;
      EXPECT_GE(period, c.minDuration);
      EXPECT_LT(period, c.minDuration + std::max(c.maxJitter, Duration(1)));
      periods.insert(period);
      last = tick;
    }
    if (c.maxJitter > 1ms) {
      EXPECT_GT(periods.size(), 1u);
    } else if (c.maxJitter == 0ms) {
      EXPECT_EQ(periods.size(), 1u);
    }
  }
}

// A consumer idle for ten periods then reads exactly two ticks: the first period's, waiting
// in C, and the most recent, held pending; the periods went on meanwhile.
TEST(Ticker, LateConsumerReadsTwoTicks) {
  stdx::rand::Seed(5);
  FakeClock clock;
  const MonoTime start = clock.Monotonic();
  auto ticker = NewTicker(100ms, 10ms, clock);
  for (int i = 0; i < 1100; ++i) {
    clock.Advance(1ms);
    clock.WaitForTimers(1);
  }
  const auto first = ticker->Channel().TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(*first - start, 100ms);
  EXPECT_LT(*first - start, 110ms);
  const auto latest = ticker->Channel().Recv();  // the task moves the pending one into C
  ASSERT_TRUE(latest.has_value());
  EXPECT_LE(*latest, clock.Monotonic());
  EXPECT_GT(*latest, clock.Monotonic() - 110ms);
  EXPECT_GE(*latest - start, 1000ms) << "ten periods have run out";
  EXPECT_FALSE(ticker->Channel().TryRecv().has_value());
}

// Stop before the first firing: C is closed without a tick, Done is readable by every
// reader, the timer is gone, and time passing brings nothing.
TEST(Ticker, StopBeforeTheFirstFiring) {
  tests::LogCapture logs;
  FakeClock clock;
  auto ticker = NewTicker(100ms, 10ms, clock);
  clock.Advance(99ms);
  ticker->Stop();
  EXPECT_FALSE(ticker->Channel().Recv().has_value()) << "closed, and no tick";
  for (int reader = 0; reader < 2; ++reader) {
    EXPECT_FALSE(ticker->Done().Recv().has_value());
  }
  clock.Advance(1s);
  EXPECT_FALSE(ticker->C.TryRecv().has_value());
  ticker.reset();
  EXPECT_EQ(clock.ArmedTimers(), 0u);
  EXPECT_TRUE(logs.Logged(log::Level::kDebug, "Stopping jitter.Ticker"));
}

// Stop from two threads at once, each calling it many times, closes the stop queue once and
// ends the task (run under the thread sanitizer).
TEST(Ticker, ConcurrentStopClosesOnce) {
  tests::LogCapture logs;
  FakeClock clock;
  auto ticker = NewTicker(10ms, 1ms, clock);
  {
    std::vector<std::jthread> stoppers;
    for (int t = 0; t < 2; ++t) {
      stoppers.emplace_back([&ticker] {
        for (int i = 0; i < 100; ++i) {
          ticker->Stop();
        }
      });
    }
    clock.Advance(50ms);  // firings race the stops
  }
  while (ticker->Channel().Recv().has_value()) {
  }
  EXPECT_FALSE(ticker->Done().Recv().has_value());
  ticker.reset();
  size_t stopping = 0;
  for (const auto& line : logs.Lines()) {
    stopping += line.message == "Stopping jitter.Ticker";
  }
  EXPECT_EQ(stopping, 1u);
}

// A negative minimum panics first, then a negative jitter, each with its field.
TEST(Ticker, NegativeDurationsPanic) {
  struct Case {
    Duration minDuration;
    Duration maxJitter;
    std::string message;
    std::string field;
  };
  const Case cases[] = {{-1ns, 10ms, "Negative duration", "duration=-1ns"},
                        {-1s, -1s, "Negative duration", "duration=-1s"},
                        {0s, -5ms, "Negative jitter", "jitter=-5ms"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    tests::LogCapture logs;
    FakeClock clock;
    try {
      NewTicker(c.minDuration, c.maxJitter, clock);
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.Message(), c.message);
    }
    const auto lines = logs.LinesAt(log::Level::kPanic);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_NE(lines[0].fields.find(c.field), std::string::npos) << lines[0].fields;
    EXPECT_EQ(clock.ArmedTimers(), 0u);
  }
}

}  // namespace
}  // namespace nerova::tovak::jitter
