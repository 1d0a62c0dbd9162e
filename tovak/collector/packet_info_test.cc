// The collector's records from packet information and connection tracking on a fake clock:
// rule traces from the match data, the reporting sweep with its initial delay, conflicts ending
// a flow period, pre-NAT twins, reporters, the statistics task's readers, and the metrics.

#include "tovak/collector/collector_testing.h"

#include "tests/support/promtool.h"
#include "tests/support/results.h"
#include "tovak/calc/lookups/rule_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nerova::tovak::collector {
namespace {

namespace log = platform::log;
using rules::RuleAction;
using rules::RuleDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace testing;  // NOLINT: the collector's test helpers

class PacketInfoTest : public CollectorFixture {
 protected:
  tests::LogCapture logs;
  PacketInfoTest() {
    calc::MatchData ingress;
    ingress.PolicyMatches = {{{"StagedGlobalNetworkPolicy", "", "staged-deny"}, 0},
                             {{"GlobalNetworkPolicy", "", "pass-a"}, 1},
                             {{"GlobalNetworkPolicy", "", "allow-b"}, 3},
                             {{"GlobalNetworkPolicy", "", "deny-b"}, 4}};
    // tier1 has no default-action rule, so an end-of-tier hit keeps its own rule in slot 2; tier2
    // names deny-b, which can then appear at index 5 as well as at its policy position 4.
    ingress.TierData["tier1"] = {std::nullopt, 2};
    ingress.TierData["tier2"] = {*Rule("tier2", "deny-b", 0, RuleAction::kDeny), 5};
    ingress.ProfileMatchIndex = 6;
    calc::MatchData egress;
    egress.PolicyMatches = {{{"GlobalNetworkPolicy", "", "allow-out"}, 0}};
    egress.ProfileMatchIndex = 1;
    SetEndpoints({{"10.0.0.1", LocalEndpoint("ns/a", "10.0.0.1", ingress)},
                        {"10.0.0.2", LocalEndpoint("ns/b", "10.0.0.2", {}, egress)},
                        {"10.1.0.1", RemoteEndpoint("ns/r", "10.1.0.1")}});
  }

  // The tuple is fixed, so repeated calls feed the same record, and In({}).Tuple serves as its
  // lookup key.
  static types::PacketInfo In(std::vector<types::RuleHit> hits) {
    types::PacketInfo p;
    p.Tuple = MakeTuple("10.1.0.1", "10.0.0.1", 6, 40000, 80);
    p.Direction = RuleDir::kIngress;
    p.RuleHits = std::move(hits);
    return p;
  }
  static types::PacketInfo Out(const types::Tuple& t, int64_t packets = 1, int64_t bytes = 100) {
    types::PacketInfo p;
    p.Tuple = t;
    p.Direction = RuleDir::kEgress;
    p.RuleHits = {{Rule("tier1", "allow-out", 0, RuleAction::kAllow, RuleDir::kEgress), packets, bytes}};
    return p;
  }

  // The kind is spelled out because the match data lists this policy as staged; these rules must
  // agree with PolicyMatches, or their hits are passed over.
  const RuleIDPtr stagedDeny = Rule("tier1", "staged-deny", 0, RuleAction::kDeny, RuleDir::kIngress,
                                    "StagedGlobalNetworkPolicy");
  const RuleIDPtr passA = Rule("tier1", "pass-a", 0, RuleAction::kPass);
  const RuleIDPtr allowB = Rule("tier2", "allow-b", 0, RuleAction::kAllow);
  const RuleIDPtr denyB = Rule("tier2", "deny-b", 0, RuleAction::kDeny);
};

// Follows one record through a whole flow period and into the next: held back by the initial
// delay, reported, ended by a conflicting verdict, then reported anew with the replacing rule.
TEST_F(PacketInfoTest, AfterTheInitialDelayReportersGetTheReducedPathThenAConflictEndsThePeriod) {
  // The store knows the endpoint and a staged policy that would deny the flow.
  auto manager = NewStore();
  // The store has staged-deny in tier1 and allow-b in tier2, so a staged deny that is counted
  // decides the flow before allow-b is reached.
  FeedStore(*manager,
            {R"(active_policy_update { id { name: "staged-deny" kind: "StagedGlobalNetworkPolicy" }
                  policy { tier: "tier1" inbound_rules { action: "deny" } } })",
             R"(active_policy_update { id { name: "allow-b" kind: "GlobalNetworkPolicy" }
                  policy { tier: "tier2" inbound_rules { action: "allow" } } })",
             R"(workload_endpoint_update { id { orchestrator_id: "k8s" workload_id: "ns/a" endpoint_id: "eth0" }
                  endpoint { name: "eth0" ipv4_nets: "10.0.0.1/32"
                    tiers { name: "tier1" default_action: "Pass"
                            ingress_policies { name: "staged-deny" kind: "StagedGlobalNetworkPolicy" } }
                    tiers { name: "tier2" default_action: "Deny"
                            ingress_policies { name: "allow-b" kind: "GlobalNetworkPolicy" } } } })",
             R"(in_sync {})"});
  Config config = TestConfig();
  config.PolicyStoreManager = manager;
  auto c = Make(config);

  c->ApplyPacketInfo(In({{stagedDeny, 1, 10}, {passA, 1, 10}, {allowB, 2, 200}}));
  const auto tuple = In({}).Tuple;
  ASSERT_NE(c->Find(tuple), nullptr);
  EXPECT_THAT(RuleNames(c->Find(tuple)->IngressPendingRuleIDs), ElementsAre("staged-deny"))
      << "the staged deny decides the pending trace";
  // The record is exactly 5 s old here and must still be held back; one more second makes it older
  // than the delay.
  clock.Advance(seconds(5));
  c->CheckEpStats();
  EXPECT_THAT(first->Updates(), IsEmpty()) << "not older than the initial delay";
  clock.Advance(seconds(1));
  c->CheckEpStats();
  auto updates = second->Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].UpdateType, types::UpdateType::kReport);
  // The trace keeps the hits in match order, while the counters come from the verdict hit alone:
  // allow-b's 2 packets and 200 bytes, without the 10 bytes each of the staged deny and the pass.
  // The staged deny still sets HasDenyRule although the flow was allowed.
  EXPECT_THAT(RuleNames(updates[0].RuleIDs), ElementsAre("staged-deny", "pass-a", "allow-b"));
  EXPECT_TRUE(updates[0].HasDenyRule);
  EXPECT_THAT(RuleNames(updates[0].PendingRuleIDs), ElementsAre("staged-deny"));
  EXPECT_EQ(updates[0].InMetric, (types::Value{2, 200}));
  EXPECT_EQ(updates[0].OutMetric, types::Value{});
  EXPECT_FALSE(updates[0].IsConnection);

  // The same pass (which marks the trace changed), then a deny of tier2 that the recorded allow
  // lies before: the period ends with a report of what changed and the expire update.
  c->ApplyPacketInfo(In({{passA, 1, 10}, {denyB, 4, 400}}));
  // No sweep runs in between: ApplyPacketInfo itself sends both updates when tier2's verdict turns
  // from the allow at index 3 to the deny at index 4.
  updates = second->Updates();
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[1].UpdateType, types::UpdateType::kReport);
  EXPECT_EQ(updates[1].InMetric, types::Value{}) << "a pass hit counts nothing";
  EXPECT_EQ(updates[2].UpdateType, types::UpdateType::kExpire);
  // The expire update must carry the old allow trace, since it closes the period reported under
  // it. The record itself already holds the deny and counts as unreported again.
  EXPECT_THAT(RuleNames(updates[2].RuleIDs), ElementsAre("staged-deny", "pass-a", "allow-b"));
  EXPECT_FALSE(c->Find(tuple)->Reported);
  EXPECT_EQ(c->Find(tuple)->IngressAction(), RuleAction::kDeny);

  clock.Advance(seconds(6));
  c->CheckEpStats();
  updates = second->Updates();
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(updates[3].UpdateType, types::UpdateType::kReport);
  EXPECT_THAT(RuleNames(updates[3].RuleIDs), ElementsAre("staged-deny", "pass-a", "deny-b"));
  EXPECT_EQ(updates[3].InMetric, (types::Value{4, 400})) << "the counters restarted with the replacing hit";
  EXPECT_EQ(first->Updates().size(), 4u);
}

TEST_F(PacketInfoTest, EndOfTierAndProfileHitsTakeTheirMatchIndexes) {
  auto c = Make(TestConfig());
  // An end-of-tier deny is charged to the tier's default-action rule; a hit on a policy the
  // endpoint does not have, and an end-of-tier allow, are passed over.
  c->ApplyPacketInfo(In({{passA, 1, 10},
                         {Rule("tier1", "", 0, RuleAction::kPass), 1, 10},
                         {Rule("tier2", "elsewhere", 0, RuleAction::kAllow), 1, 10},
                         {Rule("tier2", "", 0, RuleAction::kAllow), 1, 10},
                         {Rule("tier2", "", 0, RuleAction::kDeny), 3, 30}}));
  Data* d = c->Find(In({}).Tuple);
  ASSERT_NE(d, nullptr);
  // Index 5 is tier2's end-of-tier position; a direct hit on deny-b would give 4, so the index
  // tells the two cases apart where the name cannot.
  EXPECT_EQ(d->IngressRuleTrace.VerdictIndex(), 5);
  EXPECT_EQ(d->IngressRuleTrace.VerdictRuleID()->Name, "deny-b");
  EXPECT_EQ(d->IngressRuleTrace.Slot(2)->Name, "") << "the tier without a default rule keeps the hit's pass";
  // Only the deny's 3 packets count; the passes and the two hits that were passed over add none of
  // theirs.
  EXPECT_EQ(d->IngressRuleTrace.PacketsCounter().Absolute(), 3);

  // A hit with an empty tier is a profile hit here and takes the endpoint's ProfileMatchIndex,
  // which is 1 for the egress of 10.0.0.2.
  types::PacketInfo p = Out(MakeTuple("10.0.0.2", "10.1.0.2", 17, 1, 53));
  p.RuleHits = {{Rule("", "kns.ns", 0, RuleAction::kAllow, RuleDir::kEgress), 1, 1}};
  c->ApplyPacketInfo(p);
  Data* e = c->Find(p.Tuple);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->EgressRuleTrace.VerdictIndex(), 1) << "the profile's index";

  // 10.0.0.1's egress has no profile position (-1): the hit has nowhere to go and is passed over.
  types::PacketInfo noProfile = Out(MakeTuple("10.0.0.1", "10.1.0.2", 17, 1, 53));
  noProfile.RuleHits = {{Rule("", "kns.ns", 0, RuleAction::kAllow, RuleDir::kEgress), 1, 1}};
  c->ApplyPacketInfo(noProfile);
  ASSERT_NE(c->Find(noProfile.Tuple), nullptr);
  EXPECT_FALSE(c->Find(noProfile.Tuple)->EgressRuleTrace.FoundVerdict());
}

TEST_F(PacketInfoTest, ConnectionTrackingReportsConnectionsAndExpiresThem) {
  auto c = Make(TestConfig());
  const auto tuple = MakeTuple("10.0.0.2", "10.1.0.1", 6, 40000, 443);
  c->ApplyPacketInfo(Out(tuple));
  types::ConntrackInfo ct;
  ct.Tuple = tuple;
  ct.Counters = {10, 1000};
  ct.ReplyCounters = {5, 500};
  c->HandleCtInfo(ct);
  clock.Advance(seconds(6));
  c->CheckEpStats();
  auto updates = first->Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(updates[0].IsConnection);
  // The local workload is the source, so the original direction is its outbound traffic and the
  // reply its inbound. The conntrack totals stand on their own: the packet hit's 1 packet and 100
  // bytes are not added to 10 and 1000.
  EXPECT_EQ(updates[0].InMetric, (types::Value{5, 500}));
  EXPECT_EQ(updates[0].OutMetric, (types::Value{10, 1000}));
  c->CheckEpStats();
  EXPECT_EQ(first->Updates().size(), 1u) << "nothing changed";

  // Conntrack counters are running totals, so the next report shows the difference: 15 - 10 = 5
  // packets and 1500 - 1000 = 500 bytes.
  ct.Counters = {15, 1500};
  ct.Expired = true;
  c->HandleCtInfo(ct);
  updates = first->Updates();
  // Both new updates come without a sweep, as the record had already been reported. The report
  // takes the remaining traffic, which leaves the expire update with zero, so nothing is counted
  // twice.
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[1].UpdateType, types::UpdateType::kReport);
  EXPECT_EQ(updates[1].OutMetric, (types::Value{5, 500}));
  EXPECT_EQ(updates[2].UpdateType, types::UpdateType::kExpire);
  EXPECT_EQ(updates[2].OutMetric, types::Value{});
  EXPECT_EQ(c->Find(tuple), nullptr);
  EXPECT_EQ(Metric("tovak_collector_epstats"), 0);

  // An end of connection seen before the first report waits for the sweep to finish it.
  const auto other = MakeTuple("10.0.0.2", "10.5.5.5", 6, 40001, 443);
  c->ApplyPacketInfo(Out(other));
  types::ConntrackInfo gone;
  gone.Tuple = other;
  gone.Counters = {1, 100};
  gone.Expired = true;
  c->HandleCtInfo(gone);
  ASSERT_NE(c->Find(other), nullptr) << "no destination endpoint: the unforced report waits";
  EXPECT_TRUE(c->Find(other)->Expired);
}

TEST_F(PacketInfoTest, ANATedRecordExpiresItsPreNATTwin) {
  Config config = TestConfig();
  // Longer than the 12 s this test advances, so the twin's expiry cannot be put down to age.
  config.AgeTimeout = seconds(60);
  auto c = Make(config);
  const auto preNAT = MakeTuple("10.0.0.2", "10.96.0.10", 6, 40000, 80);
  const auto postNAT = MakeTuple("10.0.0.2", "10.1.0.1", 6, 40000, 8080);
  c->ApplyPacketInfo(Out(preNAT));
  clock.Advance(seconds(6));
  c->CheckEpStats();
  ASSERT_EQ(first->Updates().size(), 1u) << "the twin's own report";

  types::ConntrackInfo ct;
  ct.Tuple = postNAT;
  ct.IsDNAT = true;
  ct.PreDNATTuple = preNAT;
  ct.Counters = {3, 300};
  c->HandleCtInfo(ct);
  Data* d = c->Find(postNAT);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->IsDNAT);
  EXPECT_EQ(d->PreDNATPort, 80);
  clock.Advance(seconds(6));
  c->CheckEpStats();
  auto updates = first->Updates();
  // The one new update is the twin's expiry. The post-NAT record has conntrack counters but no
  // rule hit, and the sweep is expected to send nothing for it.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].UpdateType, types::UpdateType::kExpire);
  EXPECT_EQ(updates[1].Tuple, preNAT);
  EXPECT_EQ(c->Find(preNAT), nullptr);
  EXPECT_NE(c->Find(postNAT), nullptr);
  EXPECT_EQ(Metric("tovak_collector_epstats"), 1);
}

TEST_F(PacketInfoTest, AFailingFirstReporterDoesNotStarveTheSecond) {
  first->fail = true;
  auto c = Make(TestConfig());
  for (int port = 1; port <= 3; ++port) {
    c->ApplyPacketInfo(Out(MakeTuple("10.0.0.2", "10.1.0.1", 6, port, 443)));
  }
  clock.Advance(seconds(6));
  c->CheckEpStats();
  // The failing reporter is still offered all three updates, and each failure is logged by itself
  // instead of ending the sweep.
  EXPECT_EQ(first->Updates().size(), 3u);
  EXPECT_EQ(second->Updates().size(), 3u);
  EXPECT_EQ(logs.Count(log::Level::kDebug, "failed to report metric update", "reporter failed"), 3u);
}

TEST_F(PacketInfoTest, ADeletedEndpointEndsTheRecord) {
  auto c = Make(TestConfig());
  const auto tuple = MakeTuple("10.0.0.2", "10.1.0.1", 6, 40000, 443);
  c->ApplyPacketInfo(Out(tuple));
  MarkDeleted("10.0.0.2");
  c->Find(tuple)->SetExpired(clock.Monotonic());
  c->ApplyPacketInfo(Out(tuple, 5, 500));
  EXPECT_TRUE(logs.Logged(log::Level::kDebug, "Source endpoint: ns/b- marked for deletion, skipping packet info update"));
  EXPECT_EQ(c->Find(tuple), nullptr) << "reported and expired";
  // A report and an expire are sent without a clock advance or a sweep, because the packet met a
  // record already flagged as expired. The second hit's 5 packets are missing since the packet's
  // update is skipped for a deleted endpoint.
  auto updates = first->Updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].OutMetric, (types::Value{1, 100})) << "the deleted endpoint's hit is not recorded";
}

TEST_F(PacketInfoTest, TheStatisticsTaskServesItsReadersAndTheReportingTicker) {
  auto packets = std::make_shared<TestPacketInfoReader>();
  auto conntrack = std::make_shared<TestConntrackInfoReader>();
  auto c = Make(TestConfig());
  c->SetPacketInfoReader(packets);
  c->SetConntrackInfoReader(conntrack);
  // From here the task works on the records, so the test reaches them through the channels and the
  // reporters and no longer calls Find or CheckEpStats.
  ASSERT_OK(c->Start());
  const auto tuple = MakeTuple("10.0.0.2", "10.1.0.1", 6, 40000, 443);
  ASSERT_TRUE(packets->c.Send(Out(tuple)));
  types::ConntrackInfo ct;
  ct.Tuple = tuple;
  ct.Counters = {10, 1000};
  ASSERT_TRUE(conntrack->c.Send(std::vector<types::ConntrackInfo>{ct}));
  // Taken only once the batch before it was applied.
  ASSERT_TRUE(packets->c.Send(Out(MakeTuple("10.9.9.9", "10.1.0.1", 6, 1, 1))));
  // The clock moves only after that last send was taken; moved earlier, the record could be
  // created at the later time and be too young for the sweep.
  clock.Advance(seconds(6));
  auto updates = second->WaitFor(1);
  EXPECT_TRUE(updates[0].IsConnection);
  EXPECT_EQ(updates[0].OutMetric, (types::Value{10, 1000}));
  EXPECT_EQ(Sample(registry.Scrape(), "tovak_collector_conntrack_processing_latency_seconds_count"), 1);
}

TEST_F(PacketInfoTest, TheMetricsReadAsPrometheusExpositionOncePerRegistry) {
  auto c = Make(TestConfig());
  c->ConvertDataplaneStatsAndApplyUpdate(*Stats("10.0.0.1", "10.1.0.1", "tcp"));
  c->ConvertDataplaneStatsAndApplyUpdate(*Stats("10.0.0.1", "10.1.0.1", "icmp"));
  c->SnapshotFlowsForRecalc();
  // One batch must drain the snapshot, since the sweep duration is observed only on a call that
  // returns true.
  EXPECT_TRUE(c->ProcessRecalcBatch(kRecalcBatchBudget));
  const std::string scrape = registry.Scrape();
  for (const char* name : {"tovak_collector_conntrack_processing_latency_seconds",
                           "tovak_collector_dumpstats_latency_seconds", "tovak_collector_epstats",
                           "tovak_collector_dataplanestats_update_processing_latency_seconds",
                           "tovak_collector_dataplanestats_update_processing_errors_total",
                           "tovak_collector_policy_eval_batches_total", "tovak_collector_policy_eval_flows_total",
                           "tovak_collector_policy_eval_sweep_duration_seconds"}) {
    // The space after the name keeps a longer metric name with the same beginning from satisfying
    // the check.
    EXPECT_THAT(scrape, ::testing::HasSubstr(std::string("# HELP ") + name + " ")) << name;
  }
  EXPECT_THAT(scrape, ::testing::HasSubstr("# TYPE tovak_collector_epstats gauge"));
  EXPECT_THAT(scrape, ::testing::HasSubstr("tovak_collector_dumpstats_latency_seconds_bucket{le=\"0.005\"} 0"));
  EXPECT_THAT(scrape, ::testing::HasSubstr("tovak_collector_dumpstats_latency_seconds_bucket{le=\"10\"} 0"));
  EXPECT_EQ(Sample(scrape, "tovak_collector_dumpstats_latency_seconds_count"), 0) << "registered, never observed";
  EXPECT_EQ(Sample(scrape, "tovak_collector_policy_eval_sweep_duration_seconds_count"), 1);
  tests::ExpectPromtoolReads(scrape);
  // The collector's metrics are already in this registry, so registering them again must return an
  // error.
  EXPECT_FALSE(RegisterMetrics(registry).ok()) << "a registry takes the metrics once";
}

}  // namespace
}  // namespace nerova::tovak::collector
