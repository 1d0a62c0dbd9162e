#include "lib/std/sync/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace nerova::stdx::sync {
namespace {

using namespace std::chrono_literals;

// Wait returns once every Add is matched by a Done, and sees the work done before each Done.
TEST(WaitGroup, WaitsForAllWorkers) {
  WaitGroup pending;
  std::atomic<int> done{0};
  std::vector<std::jthread> workers;
  pending.Add(8);
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      ++done;
      pending.Done();
    });
  }
  pending.Wait();
  EXPECT_EQ(done.load(), 8);
  EXPECT_TRUE(pending.WaitFor(0ns)) << "a zero counter never blocks";
  EXPECT_TRUE(pending.Wait(Context::Background()));
}

// The timed and cancellable waits give up while work is outstanding, and succeed after.
TEST(WaitGroup, TimedAndCancellableWaits) {
  WaitGroup pending;
  pending.Add(1);
  EXPECT_FALSE(pending.WaitFor(1ms));

  auto [ctx, cancel] = context::WithCancel(Context::Background());
  Result<void> waited;
  std::jthread waiter([&, ctx = ctx] { waited = pending.Wait(ctx); });
  cancel();
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), context::Canceled()));

  std::jthread finisher([&] { pending.Done(); });
  EXPECT_TRUE(pending.WaitFor(std::chrono::nanoseconds::max())) << "an endless timeout must not overflow";
  auto [bounded, cancelBounded] = context::WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(pending.Wait(bounded));
  cancelBounded();
}

// A counter below zero is a programming error that ends the process.
TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WaitGroup pending;
  EXPECT_DEATH(pending.Done(), "wait group: negative counter");
}

}  // namespace
}  // namespace nerova::stdx::sync
