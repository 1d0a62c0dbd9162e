// Flow-log aggregation beside the table of cases: intervals and the split warning, the store
// gauge, key errors, and feeding against flushing on two threads.
#include "tovak/collector/flowlog/aggregator.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/time/clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/promtool.h"
#include "tests/support/results.h"
#include "tovak/collector/flowlog/flowlog_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::collector::flowlog {
namespace {

using namespace std::chrono_literals;
using namespace fixtures;  // NOLINT: the fixtures of flowlog_testing.h
using namespace fixtures::shop;  // NOLINT
using ::testing::HasSubstr;
using ::testing::StartsWith;
using rules::RuleAction;
namespace log = platform::log;


// The fake clock makes the interval bounds exact: the first flush covers start to start + 10s and
// the idle one start + 10s to start + 15s, so an interval begins where the previous one ended.
TEST(AggregatorTest, SplitWarningAndIntervals) {
  static stdx::clock::FakeClock fake;  // the process clock for the rest of the binary
  // This has to come before the aggregator is built, because construction takes the current time
  // as the start of the first interval.
  stdx::time::SetClock(stdx::time::ClockOver(fake));
  tests::LogCapture logs;
  prometheus::Registry registry;
  NEROVA_ASSERT_OK_AND_ASSIGN(AggregatorMetrics metrics, RegisterAggregatorMetrics(registry));
  Aggregator agg(metrics);
  agg.IncludePolicies(true).ForAction(RuleAction::kAllow);
  const auto start = fake.Now();
  fake.Advance(10s);
  EXPECT_OK(agg.FeedUpdate(WebToDb(kWebA, 40000, {Rule("GlobalNetworkPolicy", "x", "", 0)})));
  // Same connection and same key but another policy, so one entry holds two enforced sets and the
  // flush returns two flow logs.
  EXPECT_OK(agg.FeedUpdate(WebToDb(kWebA, 40000, {Rule("GlobalNetworkPolicy", "y", "", 0)})));
  FlowLogs got = agg.GetAndCalibrate();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].StartTime, start);
  EXPECT_EQ(got[0].EndTime, start + 10s);
  EXPECT_TRUE(got[0].SrcLabels.IsNil());  // labels not included
  // Counted before the next flush, which still holds both sets and goes down the warning path
  // again. The pair of logs gives one warning.
  EXPECT_EQ(logs.Count(log::Level::kWarning,
                       "Flow was split into multiple flow logs since multiple policy sets were observed for the same "
                       "flow. Possible causes: policy updates during log aggregation or NFLOG buffer overruns.",
                       "FlowLog="),
            1u);
  // Idle, the entry keeps both sets; the next update starts them afresh.
  fake.Advance(5s);
  got = agg.GetAndCalibrate();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].StartTime, start + 10s);
  EXPECT_EQ(got[0].EndTime, start + 15s);
  // The flush only marked the sets as stale. This update drops x and y and then adds y, which
  // leaves one set and so one flow log.
  EXPECT_OK(agg.FeedUpdate(WebToDb(kWebA, 40000, {Rule("GlobalNetworkPolicy", "y", "", 0)})));
  EXPECT_EQ(agg.GetAndCalibrate().size(), 1u);
}

TEST(AggregatorTest, WithoutPoliciesOrServiceAndStoreGauge) {
  prometheus::Registry registry;
  NEROVA_ASSERT_OK_AND_ASSIGN(AggregatorMetrics metrics, RegisterAggregatorMetrics(registry));
  Aggregator agg(metrics);
  agg.ForAction(RuleAction::kDeny);
  types::Update u = WebToDb(kWebA, 40000, {kDenyAll});
  u.DstService.ServicePortName = {"shop", "db", "", "TCP"};
  u.DstService.PortNum = 5432;
  EXPECT_OK(agg.FeedUpdate(u));
  // A new source port is a new connection but not a new key, since aggregation replaces the port
  // with -1. The store stays at one entry, and the gauge with it.
  u.Tuple.L4Src = 40001;
  EXPECT_OK(agg.FeedUpdate(u));
  EXPECT_EQ(agg.Size(), 1u);
  EXPECT_THAT(registry.Scrape(), HasSubstr("tovak_collector_allowed_flowlog_aggregator_store{action=\"deny\"} 1"));
  tests::ExpectPromtoolReads(registry.Scrape());
  FlowLogs got = agg.GetAndCalibrate();
  ASSERT_EQ(got.size(), 1u);
  // Without IncludePolicies the sets are absent rather than empty, and the entry gives one flow
  // log however many sets it saw.
  EXPECT_FALSE(got[0].FlowEnforcedPolicySet.has_value());
  EXPECT_FALSE(got[0].FlowPendingPolicySet.has_value());
  EXPECT_EQ(got[0].DstService, NoService());  // service not included

  // ForAction is not called here, and the update with a deny rule is still expected to be taken.
  Aggregator withService(metrics);
  withService.IncludeService(true);
  EXPECT_OK(withService.FeedUpdate(u));
  got = withService.GetAndCalibrate();
  ASSERT_EQ(got.size(), 1u);
  // The service port has no name, so the key carries "-" in its place; the number 5432 is kept.
  EXPECT_EQ(got[0].DstService, (FlowService{"shop", "db", "-", 5432}));
}

TEST(AggregatorTest, KeyErrorsLeaveTheStore) {
  tests::LogCapture logs;
  prometheus::Registry registry;
  NEROVA_ASSERT_OK_AND_ASSIGN(AggregatorMetrics metrics, RegisterAggregatorMetrics(registry));
  Aggregator agg(metrics);
  // Both endpoints must be valid here: metadata is extracted before the rule is looked at, so a
  // bad endpoint would give a different error.
  types::Update noRule = WebToDb(kWebA, 40000, {});
  auto fed = agg.FeedUpdate(noRule);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().Message(), "invalid metric update");
  EXPECT_EQ(logs.Count(log::Level::kError, "no rule id present", "metric update="), 1u);

  // This update keeps its rule and breaks the source endpoint instead, so the error must name the
  // source.
  types::Update badName = WebToDb(Workload("shop", "x", ""), 40000);
  badName.SrcEp = std::make_shared<FakeWorkload>(
      backend::model::Key(backend::model::WorkloadEndpointKey{"node1", "k8s", "no-namespace", "eth0"}), "",
      stdx::uniquelabels::Map());
  fed = agg.FeedUpdate(badName);
  ASSERT_FALSE(fed);
  EXPECT_THAT(fed.error().Message(), StartsWith("could not extract metadata for source "));
  // Checked after both failures: the key is made before an entry could be added, so neither update
  // may leave one behind.
  EXPECT_EQ(agg.Size(), 0u);
}

// The statistics task feeds while the reporter flushes: every connection's packets show up in
// exactly one flush.
TEST(AggregatorTest, FeedAgainstFlush) {
  prometheus::Registry registry;
  NEROVA_ASSERT_OK_AND_ASSIGN(AggregatorMetrics metrics, RegisterAggregatorMetrics(registry));
  Aggregator agg(metrics);
  agg.IncludeLabels(true).IncludePolicies(true).ForAction(RuleAction::kAllow);
  constexpr int kUpdates = 20000;
  std::atomic<int> fed{0};
  std::atomic<bool> done{false};
  int64_t packets = 0;
  int flushes = 0;
  // The flusher alone writes packets and flushes while it runs. The main thread touches them after
  // join, so they need no atomics.
  std::jthread flusher([&] {
    // A flush after every 250 updates or so, while the feeder goes on.
    int flushedAt = 0;
    while (!done.load()) {
      if (fed.load() - flushedAt < 250) {
        std::this_thread::yield();
        continue;
      }
      flushedAt = fed.load();
      for (const FlowLog& fl : agg.GetAndCalibrate()) {
        packets += fl.PacketsIn;
      }
      ++flushes;
    }
  });
  for (int i = 0; i < kUpdates; ++i) {
    // Ports repeat so that entries are merged, removed and created again: the tuples recur after
    // 200 updates and fall into 40 keys, one per destination port. As 200 is not a multiple of 3,
    // a tuple that recurs is expired on one of three visits.
    types::Update u = WebToDb(i % 2 == 0 ? kWebA : kWebB, 30000 + i % 100);
    u.Tuple.L4Dst = 5000 + i % 40;
    EXPECT_OK(agg.FeedUpdate(i % 3 == 0 ? Expire(u) : u));
    fed.fetch_add(1);
  }
  done = true;
  flusher.join();
  // Picks up what was fed after the flusher's last flush; without it the total would fall short.
  for (const FlowLog& fl : agg.GetAndCalibrate()) {
    packets += fl.PacketsIn;
  }
  EXPECT_GT(flushes, 0);
  // The updates bring one inbound packet apiece. Idle entries are exported again with zero
  // counters and no key sees two policy sets, so nothing is added twice: a lower sum means a lost
  // update, a higher one a repeated export.
  EXPECT_EQ(packets, kUpdates);
}

}  // namespace
}  // namespace nerova::tovak::collector::flowlog
