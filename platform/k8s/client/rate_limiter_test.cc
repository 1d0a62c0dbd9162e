// Tests of the token bucket on a hand-driven clock.

#include "platform/k8s/client/rate_limiter.h"

#include "lib/std/clock/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nerova::platform::k8s::client {
namespace {

using namespace std::chrono_literals;

// A full bucket serves burst requests at once, then one per 1/qps.
TEST(RateLimiter, BurstThenSteadyRate) {
  stdx::clock::FakeClock clock;
  RateLimiter limiter(10, 3, clock);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.TryAccept()) << i;
  }
  EXPECT_FALSE(limiter.TryAccept());
  clock.Advance(99ms);
  EXPECT_FALSE(limiter.TryAccept());
  clock.Advance(1ms);
  EXPECT_TRUE(limiter.TryAccept());
  clock.Advance(10s);  // refills to burst, no further
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.TryAccept()) << i;
  }
  EXPECT_FALSE(limiter.TryAccept());
}

// Wait sleeps until the token is due; a cancelled wait gives its token back.
TEST(RateLimiter, WaitFollowsClockAndContext) {
  stdx::clock::FakeClock clock;
  RateLimiter limiter(2, 1, clock);
  ASSERT_TRUE(limiter.Wait(Context::Background()));

  std::atomic<bool> done = false;
  std::thread waiter([&] {
    EXPECT_TRUE(limiter.Wait(Context::Background()));
    done = true;
  });
  clock.WaitForTimers(1);
  clock.Advance(499ms);
  EXPECT_FALSE(done.load());
  clock.Advance(1ms);
  waiter.join();
  EXPECT_TRUE(done.load());

  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  std::thread cancelled([&, ctx = ctx] {
    auto waited = limiter.Wait(ctx);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(errors::Is(waited.error(), stdx::context::Canceled()));
  });
  clock.WaitForTimers(1);
  cancel();
  cancelled.join();
  clock.Advance(500ms);  // the returned token plus this half second: one token is due
  EXPECT_TRUE(limiter.TryAccept());
  EXPECT_FALSE(limiter.TryAccept());
}

// A wait that would outlast the context's deadline fails without waiting; qps 0 is no limit.
TEST(RateLimiter, DeadlineAndNoLimit) {
  stdx::clock::FakeClock clock;
  RateLimiter limiter(1, 1, clock);
  ASSERT_TRUE(limiter.TryAccept());
  auto [ctx, cancel] = clock.WithTimeout(Context::Background(), 100ms);
  EXPECT_FALSE(limiter.Wait(ctx));
  clock.Advance(1s);
  EXPECT_TRUE(limiter.TryAccept()) << "the refused wait gave its token back";

  RateLimiter unlimited(0, 0, clock);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(unlimited.Wait(Context::Background()));
  }
}

}  // namespace
}  // namespace nerova::platform::k8s::client
