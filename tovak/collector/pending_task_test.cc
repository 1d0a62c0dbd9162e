// The statistics task serving its other inputs while a pending re-evaluation work list drains.

#include "tovak/collector/collector_testing.h"

#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace nerova::tovak::collector {
namespace {

using namespace testing;  // NOLINT: the collector's test helpers
using rules::RuleAction;
using rules::RuleDir;

// While a work list of 100,000 records drains, a DataplaneStats, a packet and a reporting tick
// are each served before the last batch: the task picks among its ready inputs.
TEST_F(PendingTest, TheStatisticsTaskServesItsOtherInputsBetweenBatches) {
  SteppingClock stepping;
  CountingStore store;
  Config config = TestConfig("Continuous");
  config.FlowLogsFlushInterval = seconds(1000);  // ticks at 800 s to 900 s, records due after 400 s
  config.ExportingInterval = seconds(10000);     // ticks at 10000 s to 11000 s
  config.AgeTimeout = std::chrono::hours(100);
  config.PolicyStoreManager = store.Manager();
  std::unique_ptr<CollectorImpl> c = Make(config, &stepping);
  auto packets = std::make_shared<TestPacketInfoReader>();
  c->SetPacketInfoReader(packets);

  types::PacketInfo reported;
  reported.Tuple = MakeTuple("10.0.0.1", "10.2.0.9", 6, 1, 443);
  reported.Direction = RuleDir::kEgress;
  reported.RuleHits = {{Rule("tier1", "allow-out", 0, RuleAction::kAllow, RuleDir::kEgress), 1, 100}};
  c->ApplyPacketInfo(reported);
  AddRecords(*c, kRecords);
  const size_t initialReads = store.Reads();
  ASSERT_EQ(initialReads, static_cast<size_t>(kRecords) + 1);

  // On the task: how much of the work list was left when each new record was evaluated for the
  // first time, and when the reporter got an update.
  ::prometheus::Counter& initial = metrics.policyEvalFlows->Add({{"reason", "initial"}});
  double initialSeen = initial.Value();
  std::vector<size_t> workLeftAtInitial;
  std::vector<size_t> workLeftAtReport;
  std::promise<void> paused, resume;
  std::shared_future<void> resumed = resume.get_future().share();
  CollectorImpl* raw = c.get();
  store.SetOnRead([&, raw](size_t reads) {
    if (initial.Value() != initialSeen) {
      initialSeen = initial.Value();
      workLeftAtInitial.push_back(raw->WorkListLength());
    }
    if (reads == initialReads + 1) {
      paused.set_value();
      resumed.wait();
    }
  });
  first->onReport = [&, raw](const types::Update&) { workLeftAtReport.push_back(raw->WorkListLength()); };
  stepping.SetStepping(true);
  ASSERT_OK(c->Start());

  stepping.Advance(seconds(900));  // the pending-evaluation tick
  paused.get_future().wait();      // the first batch's first evaluation
  // Made ready while the task is held: a DataplaneStats, a packet (its sender waits) and a
  // reporting tick.
  ASSERT_TRUE(c->ReportingChannel().Send(Stats("10.0.0.1", "10.2.0.1", "tcp")));
  std::thread sender([&] {
    types::PacketInfo p = reported;
    p.Tuple.L4Src = 2;
    EXPECT_TRUE(packets->c.Send(p));
  });
  while (packets->c.WaitingForTest() == 0) {
    std::this_thread::yield();
  }
  stepping.Advance(seconds(10200));
  resume.set_value();
  sender.join();

  // Once every record had its recalc, one more packet is taken only after the last batch.
  store.WaitForReads(initialReads + 2 + kRecords + 1);
  types::PacketInfo last = reported;
  last.Tuple.L4Src = 3;
  ASSERT_TRUE(packets->c.Send(last));
  ASSERT_TRUE(packets->c.Send(reported));  // and this one after that one was applied
  EXPECT_GE(SweepsObserved(), 1);
  EXPECT_GE(Metric("tovak_collector_policy_eval_batches_total"), kRecords / 50);
  c.reset();

  ASSERT_GE(workLeftAtInitial.size(), 2u) << "the stats record and the packet record";
  EXPECT_GT(workLeftAtInitial[0], 0u);
  EXPECT_GT(workLeftAtInitial[1], 0u);
  ASSERT_FALSE(workLeftAtReport.empty());
  EXPECT_GT(workLeftAtReport[0], 0u) << "the reporting sweep ran between batches";
}

}  // namespace
}  // namespace nerova::tovak::collector
