#include "lib/std/chans/channel.h"

#include "lib/std/chans/chans_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nerova::stdx::chans {
namespace {

using namespace std::chrono_literals;

using chanstesting::LetOthersBlock;

// Buffered channels keep FIFO order, refuse non-blocking sends when full, and report
// their length and capacity.
TEST(Channel, BufferedKeepsOrderUpToCapacity) {
  for (std::size_t capacity : {1u, 3u, 10u}) {
    SCOPED_TRACE(capacity);
    auto ch = Channel<int>::Make(capacity);
    EXPECT_EQ(ch.Cap(), capacity);
    for (std::size_t i = 0; i < capacity; ++i) {
      EXPECT_TRUE(ch.TrySend(static_cast<int>(i)));
    }
    EXPECT_FALSE(ch.TrySend(-1)) << "the buffer is full";
    EXPECT_EQ(ch.Len(), capacity);
    for (std::size_t i = 0; i < capacity; ++i) {
      EXPECT_EQ(ch.TryRecv(), std::optional<int>(static_cast<int>(i)));
    }
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
  }
}

// An unbounded channel takes every send without a receiver and gives them back in order.
TEST(Channel, UnboundedNeverRefuses) {
  auto ch = Channel<int>::MakeUnbounded();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(ch.TrySend(i));
  }
  EXPECT_EQ(ch.Len(), 10000u);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(ch.Recv(), std::optional<int>(i));
  }
}

// Capacity 0 buffers nothing: a send returns only once a receiver has taken the value.
TEST(Channel, UnbufferedSendWaitsForTheReceiver) {
  auto ch = Channel<std::string>::Make(0);
  EXPECT_FALSE(ch.TrySend("x")) << "no receiver is waiting";
  EXPECT_EQ(ch.TryRecv(), std::nullopt) << "no sender is waiting";

  std::atomic<bool> returned{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(std::string("hello")));
    returned = true;
  });
  LetOthersBlock();
  EXPECT_FALSE(returned.load()) << "the send returned before anyone received";
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Recv(), std::optional<std::string>("hello"));
  sender.join();
  EXPECT_TRUE(returned.load());
}

// A sender blocked on a full buffer moves its value in when a receiver makes room, after
// the values already buffered.
TEST(Channel, BlockedSenderRefillsTheBuffer) {
  auto ch = Channel<int>::Make(1);
  ASSERT_TRUE(ch.Send(1));
  std::jthread sender([&] { EXPECT_TRUE(ch.Send(2)); });
  LetOthersBlock();
  EXPECT_EQ(ch.Recv(), std::optional<int>(1));
  EXPECT_EQ(ch.Recv(), std::optional<int>(2));
}

// Close lets receivers drain the buffer, then every receive reports the channel closed.
TEST(Channel, CloseDrainsThenReportsClosed) {
  auto ch = Channel<int>::Make(4);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close()) << "the second close changes nothing";
  EXPECT_EQ(ch.Recv(), std::optional<int>(1));
  EXPECT_EQ(ch.TryRecv(), std::optional<int>(2));
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.RecvWithStatus(Context::Background()).status, Status::kClosed);
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_FALSE(ch.Send(3));
}

// A send refused because the channel is closed leaves a move-only value with the caller.
TEST(Channel, RefusedSendKeepsTheValue) {
  auto ch = Channel<std::unique_ptr<int>>::Make(1);
  ch.Close();
  auto value = std::make_unique<int>(7);
  EXPECT_FALSE(ch.Send(std::move(value)));
  ASSERT_NE(value, nullptr) << "a refused send must not consume the value";
  EXPECT_EQ(ch.SendWithStatus(std::move(value), Context::Background()), Status::kClosed);
  EXPECT_NE(value, nullptr);
  EXPECT_FALSE(ch.TrySend(std::move(value)));
  EXPECT_NE(value, nullptr);
}

// Close wakes every blocked receiver and every blocked sender; none hangs.
TEST(Channel, CloseWakesEveryBlockedOperation) {
  for (std::size_t capacity : {0u, 1u}) {
    SCOPED_TRACE(capacity);
    auto ch = Channel<int>::Make(capacity);
    auto full = Channel<int>::Make(capacity);
    if (capacity > 0) {
      ASSERT_TRUE(full.Send(0));
    }
    std::atomic<int> receiversClosed{0};
    std::atomic<int> sendersRefused{0};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { receiversClosed += ch.Recv() == std::nullopt ? 1 : 0; });
        threads.emplace_back([&] { sendersRefused += full.Send(1) ? 0 : 1; });
      }
      LetOthersBlock();
      ch.Close();
      full.Close();
    }
    EXPECT_EQ(receiversClosed.load(), 4);
    EXPECT_EQ(sendersRefused.load(), 4);
  }
}

// A receive or send waiting under a context gives up when the context is cancelled, and a
// cancelled send delivers nothing and keeps its value.
TEST(Channel, CancellationEndsAWait) {
  auto ch = Channel<std::unique_ptr<int>>::Make(0);
  {
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    std::jthread canceller([&, cancel = cancel] {
      LetOthersBlock();
      cancel();
    });
    Received<std::unique_ptr<int>> r = ch.RecvWithStatus(ctx);
    EXPECT_EQ(r.status, Status::kCanceled);
    EXPECT_FALSE(r.value.has_value());
  }
  {
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    std::jthread canceller([&, cancel = cancel] {
      LetOthersBlock();
      cancel();
    });
    auto value = std::make_unique<int>(1);
    EXPECT_FALSE(ch.Send(std::move(value), ctx));
    EXPECT_NE(value, nullptr) << "a cancelled send keeps its value";
    EXPECT_EQ(ch.TryRecv(), std::nullopt) << "the cancelled sender left nothing behind";
  }
  {
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), 1ms);
    EXPECT_EQ(ch.Recv(ctx), std::nullopt);
    EXPECT_TRUE(ctx.Done());
  }
}

// A blocked receive keeps the channel alive when the handle it was called on, the last one,
// is destroyed meanwhile; it then ends normally with its context.
TEST(Channel, BlockedReceiveOutlivesItsHandle) {
  auto handle = std::make_unique<Channel<int>>(Channel<int>::Make(0));
  auto probe = std::make_unique<Channel<int>>(*handle);  // watches the wait; dropped before the cancel
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::optional<int> got = 7;
  const Channel<int>* c = handle.get();
  std::jthread receiver([&, ctx = ctx] { got = c->Recv(ctx); });
  while (probe->WaitingForTest() == 0) {
    std::this_thread::yield();
  }
  handle.reset();
  probe.reset();
  cancel();
  receiver.join();
  EXPECT_FALSE(got.has_value());
}

// An ended context wins over a ready channel: nothing is sent or received under it.
TEST(Channel, EndedContextWinsOverAReadyChannel) {
  auto ch = Channel<int>::Make(2);
  ASSERT_TRUE(ch.Send(1));
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ch.RecvWithStatus(ctx).status, Status::kCanceled);
  EXPECT_EQ(ch.SendWithStatus(2, ctx), Status::kCanceled);
  EXPECT_EQ(ch.Len(), 1u);
  EXPECT_EQ(ch.Recv(Context::Background()), std::optional<int>(1));
}

// A nil channel is never ready: Try operations fail and waits last until the context ends.
TEST(Channel, NilChannelIsNeverReady) {
  Channel<int> nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(nil.TrySend(1));
  EXPECT_EQ(nil.TryRecv(), std::nullopt);
  EXPECT_FALSE(nil.Close());
  EXPECT_EQ(nil.Len(), 0u);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    LetOthersBlock();
    cancel();
  });
  EXPECT_EQ(nil.RecvWithStatus(ctx).status, Status::kCanceled);
  EXPECT_FALSE(nil.Send(1, ctx));
}

// Many senders and receivers, some giving up through short deadlines: every value whose send
// succeeded is received exactly once, and no refused value is ever received.
TEST(Channel, StressEveryAcceptedValueArrivesOnce) {
  constexpr int kSenders = 4;
  constexpr int kReceivers = 4;
  constexpr int kPerSender = 2000;
  for (std::size_t capacity : {0u, 1u, 16u}) {
    SCOPED_TRACE(capacity);
    auto ch = Channel<int>::Make(capacity);
    std::vector<std::vector<int>> accepted(kSenders);
    std::vector<std::vector<int>> received(kReceivers);
    {
      std::vector<std::jthread> receivers;
      for (int r = 0; r < kReceivers; ++r) {
        receivers.emplace_back([&, r] {
          std::mt19937 rng(static_cast<unsigned>(100 + r));
          for (;;) {
            Received<int> got;
            if (rng() % 4 == 0) {
              auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::microseconds(rng() % 50));
              got = ch.RecvWithStatus(ctx);
            } else {
              got.value = ch.Recv();
              got.status = got.value ? Status::kOk : Status::kClosed;
            }
            if (got.status == Status::kClosed) {
              return;
            }
            if (got.status == Status::kOk) {
              received[static_cast<std::size_t>(r)].push_back(*got.value);
            }
          }
        });
      }
      {
        std::vector<std::jthread> senders;
        for (int s = 0; s < kSenders; ++s) {
          senders.emplace_back([&, s] {
            std::mt19937 rng(static_cast<unsigned>(s));
            for (int i = 0; i < kPerSender; ++i) {
              const int value = s * kPerSender + i;
              bool sent = false;
              if (rng() % 4 == 0) {
                auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::microseconds(rng() % 50));
                sent = ch.Send(value, ctx);
              } else {
                sent = ch.Send(value);
              }
              if (sent) {
                accepted[static_cast<std::size_t>(s)].push_back(value);
              }
            }
          });
        }
      }
      ch.Close();
    }
    std::vector<int> want;
    for (const auto& a : accepted) {
      want.insert(want.end(), a.begin(), a.end());
    }
    std::vector<int> got;
    for (const auto& r : received) {
      got.insert(got.end(), r.begin(), r.end());
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_GT(want.size(), static_cast<std::size_t>(kSenders * kPerSender / 2));
  }
}

}  // namespace
}  // namespace nerova::stdx::chans
