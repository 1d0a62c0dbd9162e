#include "lib/std/sync/weighted_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace nerova::stdx::sync {
namespace {

using namespace std::chrono_literals;

// Spins until pred holds; false after a generous bound, so a fault fails instead of hanging.
bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// Units are taken and given back by weight; TryAcquire never waits.
TEST(WeightedSemaphore, AcquireReleaseByWeight) {
  WeightedSemaphore sem(5);
  ASSERT_TRUE(sem.Acquire(Context::Background(), 3));
  EXPECT_TRUE(sem.TryAcquire(2));
  EXPECT_FALSE(sem.TryAcquire(1)) << "all five units are held";
  sem.Release(4);
  EXPECT_FALSE(sem.TryAcquire(5));
  EXPECT_TRUE(sem.TryAcquire(4));
  sem.Release(5);
  EXPECT_TRUE(sem.TryAcquire(5));
  sem.Release(5);
}

// A cancelled or timed-out waiter returns the context's error and holds nothing; an ended
// context fails even when units are free.
TEST(WeightedSemaphore, CancelledAcquireTakesNothing) {
  WeightedSemaphore sem(2);
  ASSERT_TRUE(sem.Acquire(Context::Background(), 2));

  auto [ctx, cancel] = context::WithCancel(Context::Background());
  Result<void> got;
  std::jthread waiter([&, ctx = ctx] { got = sem.Acquire(ctx, 1); });
  ASSERT_TRUE(Eventually([&] { return sem.WaitingForTest() == 1; }));
  cancel();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), context::Canceled()));
  EXPECT_EQ(sem.WaitingForTest(), 0u);

  auto [timed, cancelTimed] = context::WithTimeout(Context::Background(), 5ms);
  Result<void> late = sem.Acquire(timed, 2);
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), context::DeadlineExceeded()));

  sem.Release(2);
  Result<void> ended = sem.Acquire(ctx, 1);
  ASSERT_FALSE(ended) << "an ended context must fail even with free units";
  EXPECT_TRUE(sem.TryAcquire(2)) << "no unit may stay taken by a failed acquire";
  sem.Release(2);
  cancelTimed();
}

// Waiters are served in arrival order: a large head request holds back a small one behind it.
TEST(WeightedSemaphore, FifoHeadBlocksSmallerWaiters) {
  WeightedSemaphore sem(10);
  ASSERT_TRUE(sem.Acquire(Context::Background(), 10));
  // Bounded waits, so that a fault fails the test instead of hanging it.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 30s);
  std::atomic<int> order{0};
  int bigAt = 0;
  int smallAt = 0;
  std::jthread big([&, ctx = ctx] {
    ASSERT_TRUE(sem.Acquire(ctx, 8));
    bigAt = ++order;
  });
  ASSERT_TRUE(Eventually([&] { return sem.WaitingForTest() == 1; }));
  std::jthread small([&, ctx = ctx] {
    ASSERT_TRUE(sem.Acquire(ctx, 1));
    smallAt = ++order;
  });
  ASSERT_TRUE(Eventually([&] { return sem.WaitingForTest() == 2; }));

  sem.Release(1);  // one unit free: enough for the small waiter, but it is not at the head
  EXPECT_FALSE(sem.TryAcquire(1)) << "TryAcquire must not overtake queued waiters";
  EXPECT_EQ(sem.WaitingForTest(), 2u) << "the small waiter overtook the large one";
  sem.Release(7);  // eight free: the large head request goes first, using all of them
  big.join();
  EXPECT_EQ(sem.WaitingForTest(), 1u);
  sem.Release(1);
  small.join();
  EXPECT_EQ(smallAt, 2);
  ASSERT_EQ(bigAt, 1) << "the large head request must be served first";
  sem.Release(10);
  EXPECT_TRUE(sem.TryAcquire(10));
  sem.Release(10);
  cancel();
}

// A head waiter that gives up lets the waiters behind it take the units it was holding back.
TEST(WeightedSemaphore, CancelledHeadUnblocksQueue) {
  WeightedSemaphore sem(4);
  ASSERT_TRUE(sem.Acquire(Context::Background(), 3));
  auto [headCtx, cancelHead] = context::WithCancel(Context::Background());
  Result<void> head;
  std::jthread big([&, ctx = headCtx] { head = sem.Acquire(ctx, 4); });
  ASSERT_TRUE(Eventually([&] { return sem.WaitingForTest() == 1; }));
  auto [smallCtx, cancelSmall] = context::WithTimeout(Context::Background(), 10s);
  Result<void> behind = Error::New("not run");
  std::jthread small([&, ctx = smallCtx] { behind = sem.Acquire(ctx, 1); });
  ASSERT_TRUE(Eventually([&] { return sem.WaitingForTest() == 2; }));
  cancelHead();
  big.join();
  small.join();
  EXPECT_FALSE(head);
  EXPECT_TRUE(behind) << "the waiter behind a cancelled head must get the free unit: " << behind.error();
  sem.Release(4);
  cancelSmall();
}

// A request larger than the size never succeeds, waits only for its context, and does not
// hold back requests that can be served.
TEST(WeightedSemaphore, OversizedRequestWaitsForContext) {
  WeightedSemaphore sem(3);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  Result<void> doomed;
  std::jthread waiter([&, ctx = ctx] { doomed = sem.Acquire(ctx, 4); });
  std::this_thread::sleep_for(5ms);  // lets the oversized request start waiting first
  auto [bounded, cancelBounded] = context::WithTimeout(Context::Background(), 10s);
  Result<void> fits = sem.Acquire(bounded, 3);
  EXPECT_TRUE(fits) << "an oversized request must not hold back others: " << fits.error();
  if (fits) {
    sem.Release(3);
  }
  cancelBounded();
  cancel();
  waiter.join();
  ASSERT_FALSE(doomed);
  EXPECT_TRUE(errors::Is(doomed.error(), context::Canceled()));
  EXPECT_TRUE(sem.TryAcquire(3));
  sem.Release(3);
}

// Releasing units that were never taken is a programming error that ends the process.
TEST(WeightedSemaphoreDeathTest, ReleaseMoreThanHeldAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WeightedSemaphore sem(2);
  ASSERT_TRUE(sem.TryAcquire(1));
  EXPECT_DEATH(sem.Release(2), "semaphore: released more than held");
  sem.Release(1);
}

// Many threads with mixed weights and cancellations: the units in use never exceed the size,
// and every unit is back at the end.
TEST(WeightedSemaphore, StressNeverOversubscribes) {
  constexpr int64_t kSize = 5;
  WeightedSemaphore sem(kSize);
  std::atomic<int64_t> inUse{0};
  std::atomic<bool> over{false};
  std::atomic<int> stuck{0};
  // Waits long enough never to end in a sound run; a lost wake-up fails instead of hanging.
  auto [bounded, cancelBounded] = context::WithTimeout(Context::Background(), 60s);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t, &bounded = bounded] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 300; ++i) {
        const int64_t n = 1 + static_cast<int64_t>(rng() % 3);
        Result<void> got = Ok();
        if (i % 7 == 0) {
          // Some requests give up quickly, leaving the queue while others are granted.
          auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::microseconds(rng() % 200));
          got = sem.Acquire(ctx, n);
          cancel();
        } else if (i % 5 == 0) {
          if (!sem.TryAcquire(n)) {
            continue;
          }
        } else {
          got = sem.Acquire(bounded, n);
          if (!got) {
            ++stuck;
            continue;
          }
        }
        if (!got) {
          continue;
        }
        if (inUse.fetch_add(n) + n > kSize) {
          over = true;
        }
        inUse.fetch_sub(n);
        sem.Release(n);
      }
    });
  }
  threads.clear();
  cancelBounded();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(stuck.load(), 0) << "a waiter was never woken";
  EXPECT_EQ(sem.WaitingForTest(), 0u);
  EXPECT_TRUE(sem.TryAcquire(kSize));
  sem.Release(kSize);
}

}  // namespace
}  // namespace nerova::stdx::sync
