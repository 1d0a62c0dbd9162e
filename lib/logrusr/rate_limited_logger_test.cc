#include "lib/logrusr/rate_limited_logger.h"

#include "lib/logrusr/formatter.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/log/faulty_writer.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace nerova::logrusr {

namespace log = platform::log;

namespace {

using namespace std::chrono_literals;

// A logger on a fake clock (which stands still between Advance calls, like a coarse tick).
class RateLimitedLogging : public ::testing::Test {
 protected:
  RateLimitedLogging() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    logger_.SetFormatter(std::make_shared<Formatter>("", 1));
    logger_.SetOutput(out_);
    logger_.SetClock(clock_);
  }
  // The part of each line after "file line: ".
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& line : tests::SplitLines(out_->Contents())) {
      out.push_back(line.substr(line.find(": ") + 2));
    }
    return out;
  }

  stdx::clock::FakeClock clock_;  // 2024-01-01 00:00:00 UTC
  log::Logger logger_;
  std::shared_ptr<log::MemoryWriter> out_ = std::make_shared<log::MemoryWriter>();
};

// The defaults: the first line passes at once, even in the creation tick, with nextLog five
// minutes ahead; lines within the interval are held; the next due line reports them.
TEST_F(RateLimitedLogging, DefaultsOnePerFiveMinutes) {
  auto limited = NewRateLimitedLogger({.clock = clock_, .logger = logger_});
  limited.Warn("first");
  clock_.Advance(1min);
  limited.Warnf("held %d", 1);
  limited.Error("held 2");
  limited.Warning("held 3");
  clock_.Advance(4min);
  limited.Errorf("due %s", "again");
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "first nextLog=2024-01-01 00:05:00 +0000 UTC",
                            "due again logsSkipped=3 nextLog=2024-01-01 00:10:00 +0000 UTC",
                        }));
}

// Interval 30 s with a burst of 10: a storm lets 11 lines through, the 11th carrying nextLog;
// the first line after the next due time reports the rest.
TEST_F(RateLimitedLogging, BurstThenHold) {
  auto limited = NewRateLimitedLogger({.interval = 30s, .burst = 10, .clock = clock_, .logger = logger_});
  for (int i = 0; i < 20; ++i) {
    limited.Warnf("storm %d", i);
  }
  clock_.Advance(30s);
  limited.Warn("later");
  const auto messages = Messages();
  ASSERT_EQ(messages.size(), 12u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(messages[i], "storm " + std::to_string(i));
  }
  EXPECT_EQ(messages[10], "storm 10 nextLog=2024-01-01 00:00:30 +0000 UTC");
  EXPECT_EQ(messages[11], "later logsSkipped=9");
}

// Lines the logger's level does not admit are neither written nor counted as held back.
TEST_F(RateLimitedLogging, BelowLevelNotCounted) {
  logger_.SetLevel(log::Level::kError);
  auto limited = NewRateLimitedLogger({.clock = clock_, .logger = logger_});
  limited.Warn("not admitted");
  limited.Error("first");
  limited.Warn("not admitted");
  clock_.Advance(5min);
  limited.Error("second");
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "first nextLog=2024-01-01 00:05:00 +0000 UTC",
                            "second nextLog=2024-01-01 00:10:00 +0000 UTC",
                        }));
}

// A derived logger adds its field and shares the limit of the one it came from.
TEST_F(RateLimitedLogging, WithFieldSharesLimit) {
  auto limited = NewRateLimitedLogger({.clock = clock_, .logger = logger_});
  auto derived = limited.WithField("key", "a/b");
  derived.Warn("from derived");
  limited.Warn("held");
  clock_.Advance(5min);
  limited.Warn("base");
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "from derived key=\"a/b\" nextLog=2024-01-01 00:05:00 +0000 UTC",
                            "base logsSkipped=1 nextLog=2024-01-01 00:10:00 +0000 UTC",
                        }));
}

// Under contention exactly one on-time line plus the burst pass, and the held-back count
// reported later is exact.
TEST_F(RateLimitedLogging, ContentionExactCounts) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  auto limited = NewRateLimitedLogger({.interval = 30s, .burst = 10, .clock = clock_, .logger = logger_});
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([limited] {
        for (int i = 0; i < kLines; ++i) {
          limited.Warn("storm");
        }
      });
    }
  }
  EXPECT_EQ(Messages().size(), 11u);
  clock_.Advance(30s);
  limited.Warn("after");
  EXPECT_EQ(Messages().back(), "after logsSkipped=" + std::to_string(kThreads * kLines - 11));
}

}  // namespace
}  // namespace nerova::logrusr
