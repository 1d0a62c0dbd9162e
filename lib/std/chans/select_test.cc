#include "lib/std/chans/select.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

#include "lib/std/chans/channel.h"
#include "lib/std/chans/chans_testing.h"

namespace nerova::stdx::chans {
namespace {

using chanstesting::LetOthersBlock;

// The ready case is taken, its function gets the value, and Wait returns its index.
TEST(Select, TakesTheReadyCase) {
  auto a = Channel<int>::Make(1);
  auto b = Channel<int>::Make(1);
  ASSERT_TRUE(b.Send(42));
  std::optional<int> got;
  const std::size_t taken = Select()
                                .Recv(a, [&](std::optional<int>) { ADD_FAILURE() << "a has no value"; })
                                .Recv(b, [&](std::optional<int> v) { got = v; })
                                .Wait();
  EXPECT_EQ(taken, 1u);
  EXPECT_EQ(got, std::optional<int>(42));
  EXPECT_EQ(b.Len(), 0u);
}

// Default runs only when nothing else is ready; a nil channel is never ready.
TEST(Select, DefaultOnlyWhenNothingIsReady) {
  auto empty = Channel<int>::Make(1);
  Channel<int> nil;
  bool ranDefault = false;
  EXPECT_EQ(Select().Recv(empty).Recv(nil).Send(nil, 1).Default([&] { ranDefault = true; }).Wait(), 3u);
  EXPECT_TRUE(ranDefault);

  auto full = Channel<int>::Make(1);
  ASSERT_TRUE(full.Send(5));
  EXPECT_EQ(Select().Recv(full).Default().Wait(), 0u);
  EXPECT_EQ(Select().Send(empty, 9).Default().Wait(), 0u) << "room in the buffer makes a send ready";
  EXPECT_EQ(empty.TryRecv(), std::optional<int>(9));
  EXPECT_EQ(Select().Default().Wait(), 0u);
}

// Closed channels make their cases ready: a receive gets nothing, a send reports false.
TEST(Select, ClosedChannelIsReady) {
  auto ch = Channel<int>::Make(0);
  ch.Close();
  std::optional<int> got = 1;
  EXPECT_EQ(Select().Recv(ch, [&](std::optional<int> v) { got = v; }).Wait(), 0u);
  EXPECT_EQ(got, std::nullopt);
  bool sent = true;
  EXPECT_EQ(Select().Send(ch, 1, [&](bool s) { sent = s; }).Wait(), 0u);
  EXPECT_FALSE(sent);
}

// A blocked Select is completed by each kind of event: a value, a receiver taking its send,
// a close, a cancelled context and a stop request.
TEST(Select, BlockedSelectIsWokenByEachKindOfCase) {
  // Fresh channels and signals per event, since a closed channel or an ended context stays ready.
  struct Sources {
    Channel<int> values = Channel<int>::Make(0);
    Channel<int> sink = Channel<int>::Make(0);
    Channel<int> closing = Channel<int>::Make(0);
    context::CancelableContext ctx = context::WithCancel(Context::Background());
    std::stop_source stop;
  };
  struct Trigger {
    const char* name;
    std::size_t wantIndex;
    std::function<void(Sources&)> fire;
  };
  const Trigger triggers[] = {
      {"value", 0, [](Sources& s) { EXPECT_TRUE(s.values.Send(7)); }},
      {"receiver", 1, [](Sources& s) { EXPECT_EQ(s.sink.Recv(), std::optional<int>(11)); }},
      {"close", 2, [](Sources& s) { s.closing.Close(); }},
      {"context", 3, [](Sources& s) { s.ctx.cancel(); }},
      {"stop", 4, [](Sources& s) { s.stop.request_stop(); }},
  };
  for (const Trigger& t : triggers) {
    SCOPED_TRACE(t.name);
    Sources s;
    std::jthread firer([&] {
      LetOthersBlock();
      t.fire(s);
    });
    std::optional<int> value;
    const std::size_t index = Select()
                                  .Recv(s.values, [&](std::optional<int> v) { value = v; })
                                  .Send(s.sink, 11)
                                  .Recv(s.closing)
                                  .Done(s.ctx.ctx)
                                  .Stopped(s.stop.get_token())
                                  .Recv(Channel<int>())
                                  .Wait();
    EXPECT_EQ(index, t.wantIndex);
    if (t.wantIndex == 0) {
      EXPECT_EQ(value, std::optional<int>(7));
    }
  }
}

// Ended contexts and requested stops are seen by a Select that has not blocked yet, and a
// token without a stop state is never ready.
TEST(Select, AlreadyEndedSignalsAreReady) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(Select().Recv(Channel<int>::Make(0)).Done(ctx).Wait(), 1u);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(Select().Stopped(stop.get_token()).Wait(), 0u);
  EXPECT_EQ(Select().Stopped(std::stop_token()).Done(Context::Background()).Default().Wait(), 2u);
}

// With two cases always ready, both get taken over many tries (the chance that one is
// never taken in 400 fair draws is 2^-399).
TEST(Select, ChoosesAmongReadyCasesAtRandom) {
  auto a = Channel<int>::Make(1);
  auto b = Channel<int>::Make(1);
  std::array<int, 2> counts{};
  for (int i = 0; i < 400; ++i) {
    a.TrySend(1);
    b.TrySend(2);
    ++counts[Select().Recv(a).Recv(b).Wait()];
  }
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
}

// The same channel may appear in several cases of one Select; exactly one case completes.
TEST(Select, SameChannelInSeveralCases) {
  auto ch = Channel<int>::Make(0);
  std::jthread sender([&] { EXPECT_TRUE(ch.Send(3)); });
  int calls = 0;
  const std::size_t index =
      Select().Recv(ch, [&](std::optional<int> v) { calls += *v; }).Recv(ch, [&](std::optional<int> v) { calls += *v; }).Wait();
  EXPECT_LT(index, 2u);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

// Senders offer each value on three channels at once through Select while receivers Select
// over all three: every value arrives exactly once, whichever channel carried it. Receivers
// stop listening to a channel once it closes by replacing it with a nil channel.
TEST(Select, StressEveryValueArrivesOnceAcrossChannels) {
  constexpr int kSenders = 4;
  constexpr int kReceivers = 3;
  constexpr int kPerSender = 1500;
  const std::array<Channel<int>, 3> chans = {Channel<int>::Make(0), Channel<int>::Make(1), Channel<int>::Make(8)};
  std::vector<std::vector<int>> received(kReceivers);
  std::array<std::atomic<int>, 3> perChannel{};
  {
    std::vector<std::jthread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([&, r] {
        std::array<Channel<int>, 3> open = chans;
        int openCount = 3;
        while (openCount > 0) {
          Select sel;
          for (std::size_t c = 0; c < open.size(); ++c) {
            sel.Recv(open[c], [&, c](std::optional<int> v) {
              if (!v) {
                open[c] = Channel<int>();
                --openCount;
                return;
              }
              ++perChannel[c];
              received[static_cast<std::size_t>(r)].push_back(*v);
            });
          }
          sel.Wait();
        }
      });
    }
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
          for (int i = 0; i < kPerSender; ++i) {
            const int value = s * kPerSender + i;
            bool sent = false;
            Select sel;
            for (const Channel<int>& ch : chans) {
              sel.Send(ch, value, [&](bool ok) { sent = ok; });
            }
            sel.Wait();
            ASSERT_TRUE(sent);
          }
        });
      }
    }
    for (const Channel<int>& ch : chans) {
      ch.Close();
    }
  }
  std::vector<int> got;
  for (const auto& r : received) {
    got.insert(got.end(), r.begin(), r.end());
  }
  std::sort(got.begin(), got.end());
  std::vector<int> want(kSenders * kPerSender);
  for (int i = 0; i < kSenders * kPerSender; ++i) {
    want[static_cast<std::size_t>(i)] = i;
  }
  EXPECT_EQ(got, want);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_GT(perChannel[c].load(), 0) << "channel " << c << " never carried a value";
  }
}

// Selects waiting under contexts that get cancelled at random never swallow a value: a value
// is received exactly when its sender was told it was sent.
TEST(Select, StressCancelledSelectsLoseNothing) {
  constexpr int kSenders = 3;
  constexpr int kPerSender = 1500;
  auto a = Channel<int>::Make(0);
  auto b = Channel<int>::Make(2);
  std::vector<std::vector<int>> accepted(kSenders);
  std::vector<int> received;
  std::atomic<int> sendersLeft{kSenders};
  {
    std::jthread receiver([&] {
      std::mt19937 rng(7);
      bool done = false;
      while (!done) {
        auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::microseconds(rng() % 30));
        Select()
            .Recv(a, [&](std::optional<int> v) { received.push_back(*v); })
            .Recv(b, [&](std::optional<int> v) { received.push_back(*v); })
            .Done(ctx, [&] { done = sendersLeft.load() == 0; })
            .Wait();
      }
      while (auto v = a.TryRecv()) {
        received.push_back(*v);
      }
      while (auto v = b.TryRecv()) {
        received.push_back(*v);
      }
    });
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        std::mt19937 rng(static_cast<unsigned>(s));
        for (int i = 0; i < kPerSender; ++i) {
          const int value = s * kPerSender + i;
          auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::microseconds(rng() % 30));
          bool sent = false;
          Select().Send(a, value, [&](bool) { sent = true; }).Send(b, value, [&](bool) { sent = true; }).Done(ctx).Wait();
          if (sent) {
            accepted[static_cast<std::size_t>(s)].push_back(value);
          }
        }
        --sendersLeft;
      });
    }
  }
  std::vector<int> want;
  for (const auto& v : accepted) {
    want.insert(want.end(), v.begin(), v.end());
  }
  std::sort(want.begin(), want.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, want);
}

}  // namespace
}  // namespace nerova::stdx::chans
