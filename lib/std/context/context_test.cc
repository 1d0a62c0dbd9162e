#include "lib/std/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace nerova::stdx::context {
namespace {

using namespace std::chrono_literals;

// Background never ends; a cancelled child reports Canceled and its parent is untouched.
TEST(Context, CancelEndsChildOnly) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.StopToken().stop_possible());

  auto [parent, cancelParent] = WithCancel(bg);
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(errors::Is(*child.Err(), Canceled()));
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_FALSE(parent.Done()) << "a child's cancel must not reach its parent";
  cancelChild();  // idempotent
  cancelParent();
  EXPECT_TRUE(parent.Done());
}

// Ending a parent ends every descendant with the parent's reason, through value contexts too.
TEST(Context, ParentEndPropagatesWithReason) {
  static const ValueKey<int> kKey{"k"};
  auto [root, cancelRoot] = WithTimeout(Context::Background(), 20ms);
  Context valued = WithValue(root, kKey, 7);
  auto [grandchild, cancelGrandchild] = WithCancel(valued);
  ASSERT_TRUE(grandchild.WaitFor(5s)) << "deadline of an ancestor must end the grandchild";
  EXPECT_TRUE(errors::Is(*grandchild.Err(), DeadlineExceeded()));
  EXPECT_TRUE(valued.Done());
  EXPECT_EQ(*grandchild.Value(kKey), 7);
  cancelGrandchild();
  EXPECT_TRUE(errors::Is(*grandchild.Err(), DeadlineExceeded())) << "the first reason sticks";
  cancelRoot();
}

// A deadline already past ends the context at once; an earlier parent deadline wins.
TEST(Context, DeadlineRules) {
  auto [past, c1] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(errors::Is(*past.Err(), DeadlineExceeded()));

  const SteadyTime soon = std::chrono::steady_clock::now() + 1h;
  auto [parent, c2] = WithDeadline(Context::Background(), soon);
  auto [child, c3] = WithTimeout(parent, 10h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), soon);
  c2();
  EXPECT_TRUE(errors::Is(*child.Err(), Canceled())) << "parent cancelled before its deadline";
  c1();
  c3();
}

// Huge timeouts saturate instead of overflowing into the past: a context with the largest
// timeout stays live and waiting for it lasts until it is cancelled; the most negative one
// has ended at once.
TEST(Context, HugeTimeoutsSaturate) {
  auto [never, cancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(never.Done());
  EXPECT_EQ(never.Deadline(), SteadyTime::max());
  std::jthread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(never.WaitFor(std::chrono::nanoseconds::max()));
  EXPECT_TRUE(errors::Is(*never.Err(), Canceled()));

  auto [past, cancelPast] = WithTimeout(Context::Background(), std::chrono::nanoseconds::min());
  EXPECT_TRUE(errors::Is(*past.Err(), DeadlineExceeded()));
  EXPECT_FALSE(Context::Background().WaitFor(std::chrono::nanoseconds::min()));
  cancelPast();
}

// Cancelling before the deadline disarms the timer: the reason stays Canceled.
TEST(Context, CancelBeforeDeadlineKeepsCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  cancel();
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(errors::Is(*ctx.Err(), Canceled()));
}

// OnDone runs at once for an ended context, exactly once otherwise, and not after deregistering.
TEST(Context, OnDoneCallbacks) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0};
  std::atomic<int> removed{0};
  {
    Registration gone = ctx.OnDone([&] { ++removed; });
  }
  Registration reg = ctx.OnDone([&] { ++fired; });
  cancel();
  cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  int late = 0;
  Registration after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs the callback immediately";
  Registration none = Context::Background().OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// A blocked waiter (condition variable with the context's token) wakes on cancel from another
// thread: no lost wake-up even when cancel races with the start of the wait.
TEST(Context, WaitersWakeOnCancel) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] { cancel(); });
    EXPECT_TRUE(ctx.WaitFor(10s));
    canceller.join();
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  std::thread waiter([&, ctx = ctx] {
    std::unique_lock lock(mu);
    cv.wait(lock, ctx.StopToken(), [] { return false; });
  });
  std::this_thread::sleep_for(5ms);
  cancel();
  waiter.join();
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

// A deadline kept by someone else ends the context only when they expire it.
TEST(Context, ExpiredByItsTimekeeper) {
  const SteadyTime at = std::chrono::steady_clock::now() - 1h;  // long past: no timer may fire
  auto [ctx, cancel, expire] = WithDeadlineExpiredBy(Context::Background(), at);
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(*ctx.Deadline(), at);
  expire();
  EXPECT_TRUE(errors::Is(*ctx.Err(), DeadlineExceeded()));
  cancel();
  EXPECT_TRUE(errors::Is(*ctx.Err(), DeadlineExceeded()));
}

// WithoutCancel keeps values but neither the parent's end nor its deadline.
TEST(Context, WithoutCancelDetaches) {
  static const ValueKey<std::string> kMode{"mode"};
  auto [parent, cancel] = WithTimeout(WithValue(Context::Background(), kMode, std::string("cni")), 1h);
  Context detached = WithoutCancel(parent);
  auto [inner, cancelInner] = WithTimeout(detached, 2h);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(inner.Done());
  EXPECT_EQ(*inner.Value(kMode), "cni");
  static const ValueKey<int> kOther{"other"};
  EXPECT_EQ(inner.Value(kOther), nullptr);
  cancelInner();
  EXPECT_TRUE(inner.Done());
}

// Many children cancelled concurrently with their parent: each ends exactly once.
TEST(Context, ConcurrentCancelStress) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  std::vector<CancelableContext> children;
  std::atomic<int> ends{0};
  std::vector<Registration> regs;
  for (int i = 0; i < 64; ++i) {
    children.push_back(WithCancel(parent));
    regs.push_back(children.back().ctx.OnDone([&] { ++ends; }));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; i += 2) {
    threads.emplace_back([c = children[i].cancel] { c(); });
  }
  threads.emplace_back([c = cancelParent] { c(); });
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(ends.load(), 64);
  for (auto& c : children) {
    EXPECT_TRUE(c.ctx.Done());
  }
}

}  // namespace
}  // namespace nerova::stdx::context
