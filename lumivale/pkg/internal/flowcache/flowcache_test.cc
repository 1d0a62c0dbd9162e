// The cache keeps one entry per flow key, interval and scope, the later flow winning; entries
// live their lifetime by the process clock and go only when swept.
#include "lumivale/pkg/internal/flowcache/flowcache.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/time/clock_testing.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace nerova::lumivale::flowcache {
namespace {

using namespace std::chrono_literals;

types::FlowPtr MakeFlow(const std::string& source, int64_t start, int64_t packets = 0) {
  auto flow = std::make_shared<types::Flow>();
  flow->Key = types::NewFlowKey({.SourceName = source}, {.DestName = "db", .DestPort = 5432},
                                {.Proto = "tcp", .Reporter = pb::Dst, .Action = pb::Allow}, nullptr);
  flow->StartTime = start;
  flow->EndTime = start + 15;
  flow->PacketsIn = packets;
  return flow;
}

class FlowCacheTest : public ::testing::Test {
 protected:
  stdx::clock::FakeClock fake_;
  stdx::time::ScopedClock installed_{fake_};
};

TEST_F(FlowCacheTest, OneEntryPerKeyIntervalAndScope) {
  ExpiringFlowCache cache(300s);
  cache.Add(MakeFlow("web", 100, 1), "");
  fake_.Advance(100s);
  cache.Add(MakeFlow("web", 100, 2), "");  // same key and interval: replaces, lifetime anew
  cache.Add(MakeFlow("web", 115), "");     // another interval
  cache.Add(MakeFlow("web", 100), "peer-b");
  cache.Add(MakeFlow("api", 100), "");
  EXPECT_EQ(cache.Size(), 4u);
  EXPECT_TRUE(cache.Has(*MakeFlow("web", 100), ""));
  EXPECT_FALSE(cache.Has(*MakeFlow("web", 100), "peer-c"));

  std::set<int64_t> packets;
  ASSERT_OK(cache.Iter([&](const types::FlowPtr& f) -> Result<void> {
    if (f->Key->SourceName() == "web" && f->StartTime == 100) {
      packets.insert(f->PacketsIn);
    }
    return Ok();
  }));
  EXPECT_EQ(packets, (std::set<int64_t>{0, 2}));  // the later flow of the "" scope, and peer-b's

  // 300 s after the second addition exactly: still there; then past it, until swept.
  fake_.Advance(300s);
  cache.DeleteExpired();
  EXPECT_TRUE(cache.Has(*MakeFlow("web", 100), ""));
  fake_.Advance(1s);
  EXPECT_TRUE(cache.Has(*MakeFlow("web", 100), ""));
  cache.DeleteExpired();
  EXPECT_FALSE(cache.Has(*MakeFlow("web", 100), ""));
  EXPECT_EQ(cache.Size(), 0u);
}

// Of many receivers adding one flow for one scope at once, exactly one adds it; the first entry
// stays.
TEST_F(FlowCacheTest, AddIfAbsentAddsOnceAcrossThreads) {
  ExpiringFlowCache cache(300s);
  std::atomic<int> added{0};
  {
    std::vector<std::jthread> receivers;
    for (int i = 0; i < 16; ++i) {
      receivers.emplace_back([&, i] {
        if (cache.AddIfAbsent(MakeFlow("web", 100, i + 1), "10.0.0.1")) {
          ++added;
        }
      });
    }
  }
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_TRUE(cache.AddIfAbsent(MakeFlow("web", 100), "10.0.0.2")) << "another scope";
}

TEST_F(FlowCacheTest, IterStopsAtTheFirstError) {
  ExpiringFlowCache cache(300s);
  for (int i = 0; i < 5; ++i) {
    cache.Add(MakeFlow("web", i), "");
  }
  int calls = 0;
  auto got = cache.Iter([&](const types::FlowPtr&) -> Result<void> {
    if (++calls == 2) {
      return Error::New("stream broken");
    }
    return Ok();
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "stream broken");
  EXPECT_EQ(calls, 2);
}

TEST_F(FlowCacheTest, RunSweepsOnItsTickerUntilTheContextEnds) {
  ExpiringFlowCache cache(60s);
  cache.Add(MakeFlow("web", 1), "");
  stdx::context::CancelableContext run = stdx::context::WithCancel(Context::Background());
  std::jthread sweeper([&cache, ctx = run.ctx] { cache.Run(ctx, 30s); });
  fake_.WaitForTimers(1);
  fake_.Advance(30s);
  EXPECT_EQ(cache.Size(), 1u);
  cache.Add(MakeFlow("web", 2), "");  // expires at 90 s
  fake_.Advance(31s);                 // the tick at 60 s finds the first at its expiry: kept
  fake_.Advance(29s);                 // the tick at 90 s sweeps the first
  // The sweep runs on the sweeper's thread: the second flow, due at 121 s, stays.
  while (cache.Size() != 1u) {
    std::this_thread::yield();
  }
  run.cancel();
  sweeper.join();
  EXPECT_TRUE(cache.Has(*MakeFlow("web", 2), ""));
}

}  // namespace
}  // namespace nerova::lumivale::flowcache
