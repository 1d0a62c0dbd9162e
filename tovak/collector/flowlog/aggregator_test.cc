// Flow-log aggregation over the cases that decide what flow logs say: how keys merge, which
// aggregator takes which update, the policy-set texts, labels across flushes, connection
// counts, and entries living on across idle intervals (the rest in aggregator_flush_test.cc).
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
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using rules::RuleAction;
using rules::RuleDir;
namespace log = platform::log;


// Builds the expected policy-hit text from IndexStr alone. NewPolicySet falls back to the numeric
// Index when IndexStr is empty, so this helper fits rules that have IndexStr set.
std::string Hit(int index, const types::RuleIDPtr& id) {
  return std::to_string(index) + "|" + id->GetFlowLogPolicyName() + "|" + id->IndexStr;
}

// One step of a case: feed updates, or flush and keep the flow logs.
struct Step {
  // A step made by Feed does not flush, so several updates can be gathered into one interval
  // before a Flush step ends it.
  std::vector<types::Update> feed{};
  bool flush = false;
};
Step Feed(std::vector<types::Update> updates) { return Step{std::move(updates), false}; }
Step Flush() { return Step{{}, true}; }

// The checks index the flow logs by flush: f[0] belongs to the first Flush step, f[1] to the
// second. A flush without flow logs still takes its place as an empty list.
struct Case {
  std::string name;
  RuleAction action;
  std::vector<Step> steps;
  // Given the flow logs of each flush in order.
  std::function<void(const std::vector<FlowLogs>&)> check;
};

// Runs the table with labels, policies and services included and a new aggregator for each case,
// so no entry carries over from one case to the next. EXPECT_OK on every feed also shows that an
// update the aggregator ignores is not an error.
TEST(AggregatorTest, Cases) {
  const auto stagedA = Rule("StagedGlobalNetworkPolicy", "a", "", 0);
  const auto policyB = Rule("GlobalNetworkPolicy", "b", "", 1);
  const auto stagedC = Rule("StagedNetworkPolicy", "c", "shop", 2);
  const auto policyD = Rule("NetworkPolicy", "d", "shop", 4);
  const auto pass = Rule("GlobalNetworkPolicy", "pass-on", "", 0, RuleDir::kEgress, RuleAction::kPass);
  // Shared by several cases so that a report and a later Expire name the same tuple; with
  // different tuples the expire would not end the reported connection.
  const types::Update conn = WebToDb(kWebA, 40000);

  const Case cases[] = {
      {"two pods of one deployment share an entry", RuleAction::kAllow,
       {Feed({WebToDb(kWebA, 40000), WebToDb(kWebB, 40001)}), Flush()},
       [](const std::vector<FlowLogs>& f) {
         // Source ports 40000 and 40001 both become -1 and the pod names become "-", while the
         // aggregated name web-7d9-* is the same for both. The destination port and protocol stay
         // in the key, so they keep their real values.
         ASSERT_EQ(f[0].size(), 1u);
         const FlowLog& fl = f[0][0];
         EXPECT_EQ(fl.Tuple.Src, types::Address16{});
         EXPECT_EQ(fl.Tuple.Dst, types::Address16{});
         EXPECT_EQ(fl.Tuple.L4Src, -1);
         EXPECT_EQ(fl.Tuple.L4Dst, 5432);
         EXPECT_EQ(fl.Tuple.Proto, 6);
         EXPECT_EQ(fl.SrcMeta, (types::Metadata{"wep", "shop", "-", "web-7d9-*"}));
         EXPECT_EQ(fl.DstMeta, (types::Metadata{"wep", "shop", "-", "db-0"}));
         EXPECT_EQ(fl.DstService, NoService());
         EXPECT_EQ(fl.Action, "allow");
         EXPECT_EQ(fl.Reporter, "dst");
         EXPECT_EQ(fl.NumFlows, 2);
         EXPECT_EQ(fl.NumFlowsStarted, 2);
         EXPECT_EQ(fl.PacketsIn, 2);
         EXPECT_EQ(fl.BytesOut, 200);
       }},
      {"a pass as last rule gives the empty action and still aggregates", RuleAction::kAllow,
       {Feed({WebToDb(kWebA, 40000, {pass}), WebToDb(kWebA, 40001, {pass})}), Flush()},
       [](const std::vector<FlowLogs>& f) {
         // A pass is neither allow nor deny, so the key's action stays empty. The allow aggregator
         // takes the update all the same because it holds no deny rule. The reporter is "src"
         // because the rule is an egress rule.
         ASSERT_EQ(f[0].size(), 1u);
         EXPECT_EQ(f[0][0].Action, "");
         EXPECT_EQ(f[0][0].Reporter, "src");
         EXPECT_EQ(f[0][0].NumFlows, 2);
       }},
      {"an allow aggregator ignores an update with a deny rule", RuleAction::kAllow,
       {Feed({WebToDb(kWebA, 40000, {kDenyAll})}), Flush()},
       [](const std::vector<FlowLogs>& f) { EXPECT_THAT(f[0], IsEmpty()); }},
      {"a deny aggregator ignores an update without one and takes one with", RuleAction::kDeny,
       {Feed({WebToDb(kWebA, 40000), WebToDb(kWebB, 40001, {kDenyAll})}), Flush()},
       [](const std::vector<FlowLogs>& f) {
         // Two updates were fed but one was taken, hence one flow log with one connection.
         ASSERT_EQ(f[0].size(), 1u);
         EXPECT_EQ(f[0][0].Action, "deny");
         EXPECT_EQ(f[0][0].NumFlows, 1);
       }},
      {"staged policies count in the pending set only", RuleAction::kAllow,
       {Feed({[&] {
          // Built in a lambda that is called on the spot, because the pending rules have to be set
          // on the update after WebToDb has made it.
          types::Update u = WebToDb(kWebA, 40000, {stagedA, policyB, stagedC, policyD});
          u.PendingRuleIDs = {stagedA, policyB, stagedC, policyD};
          return u;
        }()}),
        Flush()},
       [&](const std::vector<FlowLogs>& f) {
         ASSERT_EQ(f[0].size(), 1u);
         // Staged policies are left out and close the gap: policyB sits at position 1 with one
         // staged policy before it, giving 0, and policyD at 3 with two before it, giving 1. The
         // pending set keeps positions 0 to 3.
         EXPECT_THAT(*f[0][0].FlowEnforcedPolicySet, UnorderedElementsAre(Hit(0, policyB), Hit(1, policyD)));
         EXPECT_THAT(*f[0][0].FlowPendingPolicySet, UnorderedElementsAre(Hit(0, stagedA), Hit(1, policyB),
                                                                         Hit(2, stagedC), Hit(3, policyD)));
       }},
      {"an absent entry keeps its position", RuleAction::kAllow,
       {Feed({WebToDb(kWebA, 40000, {policyB, nullptr, policyD})}), Flush()},
       [&](const std::vector<FlowLogs>& f) {
         // Unlike a staged policy, a null rule ID does not shift the ones after it: policyD stays
         // at 2. The pending set is present but empty, since policies are included and the update
         // has no pending rules.
         ASSERT_EQ(f[0].size(), 1u);
         EXPECT_THAT(*f[0][0].FlowEnforcedPolicySet, UnorderedElementsAre(Hit(0, policyB), Hit(2, policyD)));
         EXPECT_THAT(*f[0][0].FlowPendingPolicySet, IsEmpty());
       }},
      {"two rule lists in one interval split the entry into two flow logs", RuleAction::kAllow,
       {Feed({WebToDb(kWebA, 40000, {policyB}), WebToDb(kWebA, 40000, {policyD}), WebToDb(kWebA, 40000, {policyB})}),
        Flush()},
       [&](const std::vector<FlowLogs>& f) {
         // Three updates bring the sets b, d and b again; the repeat finds its set already held,
         // so two remain.
         ASSERT_EQ(f[0].size(), 2u);
         std::vector<FlowPolicySet> sets = {*f[0][0].FlowEnforcedPolicySet, *f[0][1].FlowEnforcedPolicySet};
         EXPECT_THAT(sets, UnorderedElementsAre(FlowPolicySet{Hit(0, policyB)}, FlowPolicySet{Hit(0, policyD)}));
         // The three updates share one tuple, so one connection is counted. Both flow logs carry
         // the counters of the whole entry, 3 packets, and not a share per policy set.
         EXPECT_EQ(f[0][0].NumFlows, 1);
         EXPECT_EQ(f[0][1].PacketsIn, 3);
       }},
      {"after a flush the first update's labels stand, the second intersects and filters", RuleAction::kAllow,
       {Feed({conn}), Flush(),
        Feed({Report(Workload("shop", "web-7d9-abc", "web-7d9-",
                              {{"app", "web"}, {"nerova.dev/orchestrator", "k8s"}, {"pod", "a"}}),
                     kDb, conn.Tuple, {kAllowDb}),
              Report(Workload("shop", "web-7d9-xyz", "web-7d9-",
                              {{"app", "web"}, {"nerova.dev/orchestrator", "k8s"}, {"pod", "b"}}),
                     kDb, Tuple("10.0.0.2", "10.0.0.9", 6, 40002, 5432), {kAllowDb})}),
        Flush(), Feed({Report(Workload("shop", "web-7d9-abc", "web-7d9-", {{"nerova.dev/orchestrator", "k8s"}}), kDb,
                              conn.Tuple, {kAllowDb})}),
        Flush()},
       [](const std::vector<FlowLogs>& f) {
         // The first flush made the labels stale, so the first report here sets them and the
         // second narrows them: pod differs (a against b) and goes, nerova.dev/orchestrator is
         // shared but dropped as a system annotation, and app=web is left.
         ASSERT_EQ(f[1].size(), 1u);
         EXPECT_EQ(f[1][0].SrcLabels.RecomputeOriginalMap(), (stdx::uniquelabels::StringMap{{"app", "web"}}));
         EXPECT_EQ(f[1][0].DstLabels.RecomputeOriginalMap(), (stdx::uniquelabels::StringMap{{"app", "db"}}));
         ASSERT_EQ(f[2].size(), 1u);
         // One update after a flush: its labels as they are, annotations included.
         EXPECT_EQ(f[2][0].SrcLabels.RecomputeOriginalMap(),
                   (stdx::uniquelabels::StringMap{{"nerova.dev/orchestrator", "k8s"}}));
       }},
      {"a connection reported and expired in one interval is counted and removed", RuleAction::kAllow,
       {Feed({conn, Expire(conn)}), Flush(), Flush()},
       [](const std::vector<FlowLogs>& f) {
         // The connection stands in the started, completed and seen sets at once, so each counter
         // shows 1. It is no longer active at the flush, so the entry is exported once and then
         // removed.
         ASSERT_EQ(f[0].size(), 1u);
         EXPECT_EQ(f[0][0].NumFlowsStarted, 1);
         EXPECT_EQ(f[0][0].NumFlowsCompleted, 1);
         EXPECT_EQ(f[0][0].NumFlows, 1);
         EXPECT_THAT(f[1], IsEmpty());
       }},
      {"an idle active entry is exported again with zero counters", RuleAction::kAllow,
       {Feed({conn}), Flush(), Flush(), Feed({Expire(conn)}), Flush(), Flush()},
       [](const std::vector<FlowLogs>& f) {
         ASSERT_EQ(f[1].size(), 1u);
         const FlowLog& idle = f[1][0];
         // NumFlows comes from the connections still active after the reset, whereas the started
         // count covers new ones in this interval only.
         EXPECT_EQ(idle.NumFlows, 1);
         EXPECT_EQ(idle.NumFlowsStarted, 0);
         EXPECT_EQ(idle.PacketsIn + idle.PacketsOut + idle.BytesIn + idle.BytesOut, 0);
         EXPECT_EQ(idle.SrcLabels.Len(), 2u);  // the last update's labels and policies
         EXPECT_EQ(idle.FlowEnforcedPolicySet->size(), 1u);
         ASSERT_EQ(f[2].size(), 1u);
         // The expire arrives two flushes after the report. It counts as completed but not as
         // started, because the start belonged to the first interval. With nothing active left,
         // the fourth flush is empty.
         EXPECT_EQ(f[2][0].NumFlowsCompleted, 1);
         EXPECT_EQ(f[2][0].NumFlowsStarted, 0);
         EXPECT_THAT(f[3], IsEmpty());
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry per case, because registering the same gauge name twice in one registry is an
    // error.
    prometheus::Registry registry;
    NEROVA_ASSERT_OK_AND_ASSIGN(AggregatorMetrics metrics, RegisterAggregatorMetrics(registry));
    Aggregator agg(metrics);
    agg.IncludeLabels(true).IncludePolicies(true).IncludeService(true).ForAction(c.action);
    std::vector<FlowLogs> flushes;
    for (const Step& step : c.steps) {
      for (const types::Update& u : step.feed) {
        EXPECT_OK(agg.FeedUpdate(u));
      }
      if (step.flush) {
        // Appended even when empty, so that the index of a flush matches its place among the Flush
        // steps.
        flushes.push_back(agg.GetAndCalibrate());
      }
    }
    // A failed ASSERT inside check returns from the lambda only, so the remaining cases still run.
    c.check(flushes);
  }
}

}  // namespace
}  // namespace nerova::tovak::collector::flowlog
