// The flow collector's pending evaluation fed by the real calculation graph: the graph's
// messages numbered by the dataplane info reader, applied to the collector's policy store, and
// each flow evaluated with staged policies counted.

#include "tests/collector/collector_graph_testing.h"
#include "tests/support/calc/dataplane_model.h"
#include "tests/support/results.h"
#include "tovak/collector/collector_testing.h"
#include "tovak/dataplane/external/reader.h"

#include <gtest/gtest.h>

namespace nerova::tovak::collector {
namespace {

namespace log = platform::log;
using namespace testing;  // NOLINT: the collector's test helpers
using tests::calc::GraphHarness;
using tests::collector::Cluster;
using tests::collector::NodeConfig;

// Counts the messages that reach the policy store. The model also records the not-ready markers,
// which the reader does not pass on, so they are subtracted: 12 recorded types with 1 marker give
// 11.
size_t Envelopes(const tests::calc::DataplaneModel& m) { return m.Types().size() - static_cast<size_t>(m.NotReadys()); }

class CollectorOnTheGraph : public CollectorFixture {};

TEST_F(CollectorOnTheGraph, AStagedDenyShowsInThePendingRulesWhileTheEnforcedPathAllows) {
  tests::LogCapture logs;
  GraphHarness h({.config = NodeConfig(), .outputs = 1, .testOutputs = 1, .lookupsCache = true});
  CountingStore store;
  Config config = TestConfig("Continuous");
  config.PolicyStoreManager = store.Manager();
  auto c = std::make_unique<CollectorImpl>(*h.Caches(), config, metrics, clock);
  // The reader consumes the test output, while Model(0) keeps the record of what the graph sent
  // that the test compares with. It has to be set before Start.
  c->SetDataplaneInfoReader(dataplane::external::NewDataplaneInfoReader(h.TestOutput(0)));
  ASSERT_OK(c->Start());

  h.Send(Cluster());
  h.Status(backend::api::SyncStatus::kInSync);
  h.Settle();
  // Settling the graph does not mean that the collector has applied its messages, so the test
  // waits for the store. The extra call is the "insync" that follows the applied envelopes.
  store.WaitForCalls(Envelopes(h.Model(0)) + 1);
  const auto calls = store.Calls();
  ASSERT_EQ(calls.size(), Envelopes(h.Model(0)) + 1);
  EXPECT_EQ(calls.back(), "insync") << "OnInSync after the InSync was applied";
  EXPECT_EQ(h.Model(0).Types().back(), "InSync");

  // A remote workload to a local one: ingress only.
  ASSERT_TRUE(c->ReportingChannel().Send(Stats("10.0.1.1", "10.0.0.1", "tcp")));
  // Send only hands the flow to the collector's task. The store read shows that the flow has been
  // taken up, and waiting for it before the next send keeps the two flows in order.
  store.WaitForReads(1);
  // Two local workloads: ingress at the destination first, then egress at the source.
  ASSERT_TRUE(c->ReportingChannel().Send(Stats("10.0.0.1", "10.0.0.2", "tcp")));
  store.WaitForReads(2);

  Data* in = c->Find(MakeTuple("10.0.1.1", "10.0.0.1", 6, 40000, 80));
  ASSERT_NE(in, nullptr);
  ASSERT_FALSE(in->IngressPendingRuleIDs.empty());
  // The deciding rule is the last in the list, here the staged policy of order 10, which comes
  // ahead of "allow-all" at 20.
  EXPECT_EQ(in->IngressPendingRuleIDs.back()->Name, "staged-deny");
  EXPECT_EQ(in->IngressPendingRuleIDs.back()->Action, rules::RuleAction::kDeny);
  EXPECT_TRUE(in->EgressPendingRuleIDs.empty()) << "the source is remote";
  EXPECT_EQ(tests::collector::EnforcedIngressVerdict(*store.Manager(), "a", in->Tuple), "allow-all/Allow")
      << "the enforced path of the same flow allows it";

  Data* both = c->Find(MakeTuple("10.0.0.1", "10.0.0.2", 6, 40000, 80));
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->IngressPendingRuleIDs.back()->Name, "staged-deny");
  // This check guards the back() below, which must not be called on an empty list. The staged
  // policy has no egress rule, so "allow-all" decides in this direction.
  ASSERT_FALSE(both->EgressPendingRuleIDs.empty());
  EXPECT_EQ(both->EgressPendingRuleIDs.back()->Name, "allow-all");
  std::vector<std::string> order;
  for (const auto& line : logs.LinesAt(log::Level::kTrace)) {
    if (line.message.rfind("Updated pending ", 0) == 0 && line.message.find("10.0.0.2") != std::string::npos) {
      order.push_back(line.message.substr(16, line.message.find(',') - 16));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Ingress", "Egress"}));
  // Flows are counted, not directions: three directions were evaluated above, but the count is 2.
  EXPECT_EQ(Metric("tovak_collector_policy_eval_flows_total{reason=\"initial\"}"), 2);
  c.reset();  // before the harness, whose output it reads
}

TEST_F(CollectorOnTheGraph, WithoutContinuousModeTheStoreStaysEmpty) {
  tests::LogCapture logs;
  GraphHarness h({.config = NodeConfig(), .outputs = 1, .lookupsCache = true});
  h.Send(Cluster());
  h.Status(backend::api::SyncStatus::kInSync);
  h.Settle();
  auto c = std::make_unique<CollectorImpl>(*h.Caches(), TestConfig("None"), metrics, clock);
  EXPECT_FALSE(c->HasPolicyEvalTicker());
  // This collector is never started, so the update is applied directly on the test's thread and
  // its effects can be checked at once, with no waiting.
  c->ConvertDataplaneStatsAndApplyUpdate(*Stats("10.0.1.1", "10.0.0.1", "tcp"));
  ASSERT_NE(c->Find(MakeTuple("10.0.1.1", "10.0.0.1", 6, 40000, 80)), nullptr);
  // The flow is tracked all the same; the empty store only means that its local endpoint is not
  // found, which is traced once.
  EXPECT_EQ(logs.Count(log::Level::kTrace, "The endpoint is not yet tracked by the PolicyStore", "ns/a"), 1u);
}

}  // namespace
}  // namespace nerova::tovak::collector
