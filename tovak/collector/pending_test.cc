// Pending evaluation and its work list: which records a batch evaluates, where a batch ends on
// a clock that moves 1 ms at every reading, and the statistics task serving its other inputs
// while a work list drains.

#include "tovak/collector/collector_testing.h"

#include "tests/support/results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


namespace nerova::tovak::collector {
namespace {

namespace log = platform::log;
using rules::RuleAction;
using rules::RuleDir;
using namespace testing;  // NOLINT: the collector's test helpers

TEST_F(PendingTest, EachBatchEndsAsSoonAsItsBudgetIsSpent) {
  SteppingClock stepping;
  // A long flush interval, so that the readings of one sweep (about 200 s of them) leave the
  // records evaluated in it not due: a record is due 4000 s after its evaluation.
  // No reporting tick (which would read the clock too) within the test.
  Config config = TestConfig();
  config.FlowLogsFlushInterval = seconds(10000);
  config.ExportingInterval = std::chrono::hours(1000);
  auto c = Make(config, &stepping);
  AddRecords(*c, kRecords);
  ASSERT_EQ(c->Records(), static_cast<size_t>(kRecords));
  stepping.Advance(seconds(4001));
  stepping.SetStepping(true);
  c->SnapshotFlowsForRecalc();
  EXPECT_EQ(c->WorkListLength(), static_cast<size_t>(kRecords));
  EXPECT_EQ(c->WorkListCapacity(), static_cast<size_t>(kRecords) * 3 / 2);

  // An evaluation reads the clock once (its stamp), the budget check after it once more: each
  // batch evaluates 50 records in its 100 ms.
  int batches = 0;
  double before = Recalcs();
  for (bool done = false; !done;) {
    done = c->ProcessRecalcBatch(kRecalcBatchBudget);
    ++batches;
    const double evaluated = Recalcs() - before;
    before = Recalcs();
    ASSERT_EQ(evaluated, 50) << "batch " << batches;
    ASSERT_EQ(SweepsObserved(), done ? 1 : 0) << "batch " << batches;
  }
  EXPECT_EQ(batches, kRecords / 50);
  EXPECT_EQ(Metric("tovak_collector_policy_eval_batches_total"), batches);

  // Now nothing is due: only the check every 256 records reads the clock, once per check, so a
  // batch takes 100 checks' worth of records.
  c->SnapshotFlowsForRecalc();
  EXPECT_EQ(c->WorkListCapacity(), static_cast<size_t>(kRecords) * 3 / 2) << "reused";
  std::vector<size_t> left;
  for (bool done = false; !done;) {
    done = c->ProcessRecalcBatch(kRecalcBatchBudget);
    left.push_back(c->WorkListLength());
  }
  EXPECT_THAT(left, ::testing::ElementsAre(kRecords - 25600, kRecords - 51200, kRecords - 76800, 0));
  EXPECT_EQ(Recalcs(), kRecords);
  EXPECT_EQ(SweepsObserved(), 2);
}

TEST_F(PendingTest, ADueRuleWithTheAgentsFlushInterval) {
  auto c = Make(TestConfig());
  EXPECT_EQ(c->PolicyEvalMinInterval(), seconds(120));
  AddRecords(*c, 1);
  clock.Advance(seconds(10));
  c->SnapshotFlowsForRecalc();
  EXPECT_TRUE(c->ProcessRecalcBatch(kRecalcBatchBudget));
  EXPECT_EQ(Recalcs(), 0) << "evaluated 10 s before the batch";
  clock.Advance(seconds(110));
  c->SnapshotFlowsForRecalc();
  EXPECT_TRUE(c->ProcessRecalcBatch(kRecalcBatchBudget));
  EXPECT_EQ(Recalcs(), 1) << "120 s after its evaluation";
}

TEST_F(PendingTest, RemovedAndChangedRecordsAreSkipped) {
  auto c = Make(TestConfig());
  AddRecords(*c, 3);
  clock.Advance(seconds(121));
  c->SnapshotFlowsForRecalc();
  c->CheckEpStats();  // all three aged out
  ASSERT_EQ(c->Records(), 0u);
  EXPECT_TRUE(c->ProcessRecalcBatch(kRecalcBatchBudget));
  EXPECT_EQ(Recalcs(), 0) << "removed records are not evaluated";

  c->ConvertDataplaneStatsAndApplyUpdate(*Stats("10.2.0.1", "10.0.0.2", "tcp"));
  const auto tuple = MakeTuple("10.2.0.1", "10.0.0.2", 6, 40000, 80);
  const auto evaluatedAt = *c->Find(tuple)->LastPolicyEvalAt();
  // The destination address now belongs to another endpoint.
  SetEndpoints({{"10.0.0.2", LocalEndpoint("ns/b-new", "10.0.0.2")}});
  clock.Advance(seconds(121));
  c->SnapshotFlowsForRecalc();
  EXPECT_TRUE(c->ProcessRecalcBatch(kRecalcBatchBudget));
  EXPECT_EQ(Recalcs(), 0);
  EXPECT_EQ(*c->Find(tuple)->LastPolicyEvalAt(), evaluatedAt) << "its endpoint changed: not evaluated";
}

TEST_F(PendingTest, ANewPendingListChangesNoStampAndNoFlag) {
  auto manager = NewStore();
  Config config = TestConfig();
  config.PolicyStoreManager = manager;
  auto c = Make(config);
  c->ConvertDataplaneStatsAndApplyUpdate(*Stats("10.0.0.1", "10.1.0.1", "tcp"));
  Data* d = c->Find(MakeTuple("10.0.0.1", "10.1.0.1", 6, 40000, 80));
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->EgressPendingRuleIDs.empty()) << "the store does not know the endpoint yet";
  clock.Advance(seconds(6));
  c->CheckEpStats();
  ASSERT_TRUE(d->Reported);
  const MonoTime updated = d->UpdatedAt(), ruleUpdated = d->RuleUpdatedAt();

  FeedStore(*manager,
            {R"(active_policy_update { id { name: "deny-out" kind: "GlobalNetworkPolicy" }
                  policy { tier: "tier1" outbound_rules { action: "deny" } } })",
             R"(workload_endpoint_update { id { orchestrator_id: "k8s" workload_id: "ns/a" endpoint_id: "eth0" }
                  endpoint { name: "eth0" ipv4_nets: "10.0.0.1/32"
                    tiers { name: "tier1" default_action: "Deny"
                            egress_policies { name: "deny-out" kind: "GlobalNetworkPolicy" } } } })",
             R"(in_sync {})"});
  clock.Advance(seconds(120));
  c->SnapshotFlowsForRecalc();
  EXPECT_TRUE(c->ProcessRecalcBatch(kRecalcBatchBudget));
  ASSERT_EQ(d->EgressPendingRuleIDs.size(), 1u);
  EXPECT_EQ(d->EgressPendingRuleIDs[0]->Name, "deny-out");
  c->ConvertDataplaneStatsAndApplyUpdate(*Stats("10.0.0.1", "10.1.0.2", "tcp"));
  Data* other = c->Find(MakeTuple("10.0.0.1", "10.1.0.2", 6, 40000, 80));
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->EgressPendingRuleIDs.size(), 1u);
  EXPECT_EQ(other->EgressPendingRuleIDs[0], d->EgressPendingRuleIDs[0]) << "one shared rule for both records";
  EXPECT_EQ(d->UpdatedAt(), updated);
  EXPECT_EQ(d->RuleUpdatedAt(), ruleUpdated);
  EXPECT_FALSE(d->IngressRuleTrace.IsDirty());
  EXPECT_FALSE(d->EgressRuleTrace.IsDirty());
  c->CheckEpStats();
  EXPECT_TRUE(first->Updates().empty()) << "the new list waits for the record's next report";
}

TEST(RuleInternerTest, OneCopyWhileHeldAndUnheldOnesDropped) {
  RuleInterner rules;
  auto a = rules.Intern(*Rule("t", "p", 0, RuleAction::kAllow));
  auto b = rules.Intern(*Rule("t", "p", 0, RuleAction::kAllow));
  EXPECT_EQ(a, b);
  EXPECT_NE(rules.Intern(*Rule("other-tier", "p", 0, RuleAction::kAllow)), a) << "the tier counts";
  a.reset();
  b.reset();
  auto again = rules.Intern(*Rule("t", "p", 0, RuleAction::kAllow));
  EXPECT_EQ(again->Name, "p") << "made again once nothing held it";
  for (int i = 0; i < 5000; ++i) {
    (void)rules.Intern(*Rule("t", "p" + std::to_string(i), 0, RuleAction::kAllow));
  }
  EXPECT_LT(rules.Size(), 2100u) << "entries nothing holds are dropped as the table grows";
}

TEST_F(PendingTest, WithoutContinuousModeOnlyTheInitialEvaluationRuns) {
  tests::LogCapture logs;
  auto c = Make(TestConfig("None"));
  EXPECT_FALSE(c->HasPolicyEvalTicker());
  c->ConvertDataplaneStatsAndApplyUpdate(*Stats("10.0.0.1", "10.0.0.2", "tcp"));
  EXPECT_EQ(Metric("tovak_collector_policy_eval_flows_total{reason=\"initial\"}"), 1);
  const auto lines = logs.LinesAt(log::Level::kTrace);
  std::vector<std::string> tracked;
  for (const auto& line : lines) {
    if (line.message == "The endpoint is not yet tracked by the PolicyStore") {
      tracked.push_back(line.fields);
    }
  }
  ASSERT_EQ(tracked.size(), 2u) << "each local workload side";
  EXPECT_THAT(tracked[0], ::testing::HasSubstr("workload=ns/b")) << "ingress first";
  EXPECT_THAT(tracked[1], ::testing::HasSubstr("workload=ns/a"));
}

TEST_F(PendingTest, WorkListCapacityFollowsTheMapOnlyWhenFarFromIt) {
  auto c = Make(TestConfig());
  AddRecords(*c, 100);
  c->SnapshotFlowsForRecalc();
  EXPECT_EQ(c->WorkListCapacity(), 150u);
  while (!c->ProcessRecalcBatch(kRecalcBatchBudget)) {
  }
  AddRecords(*c, 180);  // 180 records: within the capacity
  c->SnapshotFlowsForRecalc();
  EXPECT_EQ(c->WorkListCapacity(), 270u) << "150 is below 180";
  clock.Advance(seconds(11));
  c->CheckEpStats();
  AddRecords(*c, 140);
  c->SnapshotFlowsForRecalc();
  EXPECT_EQ(c->WorkListCapacity(), 270u) << "270 is not above twice 140";
  clock.Advance(seconds(11));
  c->CheckEpStats();
  AddRecords(*c, 50);
  c->SnapshotFlowsForRecalc();
  EXPECT_EQ(c->WorkListCapacity(), 75u) << "270 is above twice 50";
}

// While a work list drains, a DataplaneStats, a packet and a reporting tick are each served
}  // namespace
}  // namespace nerova::tovak::collector
