#include "lib/std/sync/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nerova::stdx::sync {
namespace {

using namespace std::chrono_literals;

// The first failing task cancels the others; Wait returns exactly that error, not the
// cancellation errors of the tasks it stopped.
TEST(TaskGroup, FirstErrorCancelsOthersAndIsReturned) {
  auto [parent, cancelParent] = context::WithCancel(Context::Background());
  TaskGroup group(parent);
  constexpr int kBlockers = 5;
  std::latch started(kBlockers);
  std::atomic<int> sawCancel{0};
  for (int i = 0; i < kBlockers; ++i) {
    group.Go([&](const Context& ctx) -> Result<void> {
      started.count_down();
      if (!ctx.WaitFor(30s)) {
        return Ok();  // never cancelled: the count below shows it
      }
      ++sawCancel;
      return *ctx.Err();
    });
  }
  const Error boom = Error::New("block 7 failed");
  group.Go([&]() -> Result<void> {
    started.wait();
    return boom;
  });
  Result<void> done = group.Wait();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().SameAs(boom)) << "got " << done.error();
  EXPECT_EQ(sawCancel.load(), kBlockers);
  EXPECT_TRUE(group.Ctx().Done());
  EXPECT_FALSE(parent.Done()) << "the group must not cancel its parent";
  cancelParent();
}

// When every task succeeds Wait returns Ok after all of them, tasks started by tasks
// included, and then ends the group's context.
TEST(TaskGroup, WaitAfterAllSucceed) {
  TaskGroup group(Context::Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    group.Go([&](const Context& ctx) -> Result<void> {
      EXPECT_FALSE(ctx.Done());
      group.Go([&]() -> Result<void> {
        ++ran;
        return Ok();
      });
      ++ran;
      return Ok();
    });
  }
  auto owned = std::make_unique<int>(2);
  group.Go([owned = std::move(owned), &ran]() -> Result<void> {  // a move-only task
    ran += *owned;
    return Ok();
  });
  Result<void> done = group.Wait();
  EXPECT_TRUE(done) << done.error();
  EXPECT_EQ(ran.load(), 42);
  EXPECT_TRUE(group.Ctx().Done()) << "Wait ends the group's context";
  EXPECT_TRUE(group.Wait()) << "a second Wait has nothing left to wait for";
}

// With a limit, never more than that many tasks run at once, and all of them still run.
TEST(TaskGroup, LimitBoundsConcurrency) {
  TaskGroup group(Context::Background());
  group.SetLimit(3);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> ran{0};
  for (int i = 0; i < 60; ++i) {
    group.Go([&]() -> Result<void> {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(100us);  // long enough for tasks to overlap
      --running;
      ++ran;
      return Ok();
    });
  }
  EXPECT_TRUE(group.Wait());
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(ran.load(), 60);
}

// Go blocks while the limit is reached: a task started then runs only after a slot freed.
TEST(TaskGroup, GoWaitsForFreeSlot) {
  TaskGroup group(Context::Background());
  group.SetLimit(2);
  std::latch release(1);
  std::atomic<int> returned{0};
  for (int i = 0; i < 2; ++i) {
    group.Go([&]() -> Result<void> {
      release.wait();
      ++returned;
      return Ok();
    });
  }
  int returnedBeforeThird = -1;
  std::jthread starter([&] {
    group.Go([&]() -> Result<void> {
      returnedBeforeThird = returned.load();
      return Ok();
    });
  });
  std::this_thread::sleep_for(10ms);  // gives the starter time to reach Go
  release.count_down();
  starter.join();
  EXPECT_TRUE(group.Wait());
  EXPECT_GE(returnedBeforeThird, 1) << "the third task ran while both slots were taken";
}

// Ending the parent ends the group's context; an exception thrown by a task becomes the
// group's error instead of ending the process.
TEST(TaskGroup, ParentCancelAndThrowingTask) {
  auto [parent, cancelParent] = context::WithCancel(Context::Background());
  TaskGroup group(parent);
  group.Go([](const Context& ctx) -> Result<void> {
    ctx.Wait();
    return Ok();
  });
  cancelParent();
  EXPECT_TRUE(group.Wait()) << "a task that returns Ok after cancellation is no failure";

  TaskGroup throwing(Context::Background());
  throwing.Go([]() -> Result<void> { throw std::runtime_error("disk on fire"); });
  Result<void> done = throwing.Wait();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "task failed with an exception: disk on fire");
}

// Leaving the scope without Wait cancels the tasks and joins them: nothing outlives the group.
TEST(TaskGroup, DestructorCancelsAndJoins) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::latch started(1);
  {
    TaskGroup group(Context::Background());
    group.Go([finished, &started](const Context& ctx) -> Result<void> {
      started.count_down();
      *finished = ctx.WaitFor(30s);
      return Ok();
    });
    started.wait();
  }
  EXPECT_TRUE(finished->load()) << "the destructor must cancel its tasks and wait for them";
}

// Many bounded groups with failing and cancelled tasks: every group reports an error of its
// own tasks and every task ran to its end before Wait returned.
TEST(TaskGroup, StressFailuresUnderLimit) {
  for (int round = 0; round < 30; ++round) {
    TaskGroup group(Context::Background());
    group.SetLimit(1 + round % 4);
    std::atomic<int> live{0};
    const Error failure = Error::New("round failure");
    for (int i = 0; i < 16; ++i) {
      group.Go([&, i](const Context& ctx) -> Result<void> {
        ++live;
        Result<void> result = Ok();
        if (i % 5 == 3) {
          result = failure;
        } else if (i % 3 == 0 && ctx.Done()) {
          result = *ctx.Err();
        }
        --live;
        return result;
      });
    }
    Result<void> done = group.Wait();
    ASSERT_FALSE(done);
    EXPECT_TRUE(errors::Is(done.error(), failure)) << "only a failing task can be first: " << done.error();
    EXPECT_EQ(live.load(), 0);
  }
}

}  // namespace
}  // namespace nerova::stdx::sync
