// Rule traces and per-flow records: recording, conflicts, growth, the reduced path, the verdict
// and the metric updates built from a record.

#include "tovak/calc/lookups/rule_id.h"
#include "tovak/collector/data.h"
#include "tovak/collector/rule_trace.h"
#include "tovak/ip/addr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nerova::tovak::collector {
namespace {

using rules::RuleAction;
using rules::RuleDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The defaults give an enforced ingress rule, so with Allow or Deny it can become a trace's
// verdict. The result is const and shared, which lets a test record one rule several times and
// compare pointers.
RuleIDPtr PolicyRule(std::string tier, std::string name, int64_t index, RuleAction action,
               std::string kind = "GlobalNetworkPolicy", RuleDir dir = RuleDir::kIngress) {
  return std::make_shared<const calc::RuleID>(
      calc::NewRuleID(std::move(kind), std::move(tier), std::move(name), "", index, dir, action));
}

// Differs from PolicyRule only in the kind, which is what IsStagedRule looks at. Even with Allow
// or Deny such a rule does not become a verdict.
RuleIDPtr Staged(std::string tier, std::string name, int64_t index, RuleAction action) {
  return PolicyRule(std::move(tier), std::move(name), index, action, "StagedGlobalNetworkPolicy");
}

// An entry with no policy name and a Pass action is what the path cases below use to close a tier.
RuleIDPtr EndOfTierPass(std::string tier) { return PolicyRule(std::move(tier), "", 0, RuleAction::kPass); }

// Turns a path into "tier/name" strings so that a failed comparison is readable. A nameless entry
// left in the path would show up as "<eot>".
std::vector<std::string> Names(const std::vector<RuleIDPtr>& path) {
  std::vector<std::string> out;
  for (const auto& r : path) {
    out.push_back(r->Tier + "/" + (r->Name.empty() ? "<eot>" : r->Name));
  }
  return out;
}

TEST(RuleTraceTest, FreshTrace) {
  RuleTrace t;
  t.Init();
  EXPECT_EQ(t.Len(), 10);
  EXPECT_FALSE(t.FoundVerdict());
  EXPECT_EQ(t.Action(), RuleAction::kPass);
  EXPECT_THAT(t.Path(), IsEmpty());
  EXPECT_EQ(t.ToVerdictString(), "");
  EXPECT_EQ(t.VerdictRuleID(), nullptr);
  EXPECT_EQ(t.String(), "path=[], action=Pass ctr={packets=0 bytes=0}");
  // With no filled slot the opening "( " and the closing " )" meet, hence the two spaces.
  EXPECT_EQ(t.ToRuleString(), "(  )");
}

TEST(RuleTraceTest, RepeatedVerdictHitAddsToTheCounters) {
  RuleTrace t;
  t.Init();
  auto allow = PolicyRule("default", "allow-web", 0, RuleAction::kAllow);
  EXPECT_EQ(t.AddRuleID(allow, 3, 2, 200), RuleMatch::kNew);
  // Clearing between the hits splits total from delta: the absolute count goes on to 2 + 5 = 7
  // packets, while the delta holds only the 5 that came after.
  t.ClearDirtyFlag();
  EXPECT_EQ(t.AddRuleID(allow, 3, 5, 500), RuleMatch::kSame);
  EXPECT_TRUE(t.IsDirty());
  EXPECT_EQ(t.PacketsCounter().Absolute(), 7);
  EXPECT_EQ(t.PacketsCounter().Delta(), 5);
  EXPECT_EQ(t.BytesCounter().Absolute(), 700);
  EXPECT_EQ(t.Action(), RuleAction::kAllow);
  EXPECT_EQ(t.ToVerdictString(), "default/allow-web/0/Allow");
  // The rule sits in slot 3 and slots 0 to 2 are empty; the reduction passes over empty slots, so
  // the path has a single entry.
  EXPECT_EQ(t.String(), "path=[(" + allow->String() + ")], action=Allow ctr={packets=7 bytes=700}");
}

TEST(RuleTraceTest, SumOfTwoHitsBeforeAReport) {
  RuleTrace t;
  t.Init();
  auto allow = PolicyRule("default", "allow-web", 0, RuleAction::kAllow);
  t.AddRuleID(allow, 3, 2, 200);
  t.AddRuleID(allow, 3, 5, 500);
  // No clear came between the hits, so the delta covers both: 2 + 5 = 7.
  EXPECT_EQ(t.PacketsCounter().Delta(), 7);
  t.ClearDirtyFlag();
  EXPECT_FALSE(t.IsDirty());
  EXPECT_EQ(t.PacketsCounter().Delta(), 0);
  EXPECT_EQ(t.BytesCounter().Delta(), 0);
}

TEST(RuleTraceTest, Conflicts) {
  auto pass = PolicyRule("a", "p1", 0, RuleAction::kPass);
  auto pass2 = PolicyRule("a", "p2", 0, RuleAction::kPass);
  auto allow = PolicyRule("b", "allow", 0, RuleAction::kAllow);
  auto deny = PolicyRule("b", "deny", 0, RuleAction::kDeny);
  {
    SCOPED_TRACE("a filled slot between the last match and the new index");
    RuleTrace t;
    t.Init();
    EXPECT_EQ(t.AddRuleID(pass, 3, 1, 1), RuleMatch::kNew);
    // An index below the last match skips the gap check, so this hit is recorded although slot 3
    // is filled. It also moves the last match back to 1.
    EXPECT_EQ(t.AddRuleID(pass2, 1, 1, 1), RuleMatch::kNew);
    // The last match is now 1, so slots 2 to 4 are checked, and p1 in slot 3 causes the conflict.
    EXPECT_EQ(t.AddRuleID(allow, 5, 1, 1), RuleMatch::kConflict);
  }
  {
    SCOPED_TRACE("a second verdict at another index");
    RuleTrace t;
    t.Init();
    EXPECT_EQ(t.AddRuleID(allow, 2, 1, 10), RuleMatch::kNew);
    // Slot 3 is empty, so the gap check passes; the conflict comes from the verdict already held
    // at index 2.
    EXPECT_EQ(t.AddRuleID(deny, 4, 3, 30), RuleMatch::kConflict);
    t.ReplaceRuleID(deny, 4, 3, 30);
    EXPECT_EQ(t.VerdictIndex(), 4);
    EXPECT_EQ(t.Action(), RuleAction::kDeny);
    // The replacement restarts the count, so the result is 3 and not 1 + 3 = 4. The delta equals
    // the total because none of it has been cleared yet.
    EXPECT_EQ(t.PacketsCounter().Absolute(), 3);
    EXPECT_EQ(t.PacketsCounter().Delta(), 3);
    EXPECT_EQ(t.BytesCounter().Absolute(), 30);
    EXPECT_EQ(t.LastMatchIndex(), 0) << "kept as it was: a verdict replacement resets the last match to 0";
  }
  {
    SCOPED_TRACE("another rule at a filled slot");
    RuleTrace t;
    t.Init();
    EXPECT_EQ(t.AddRuleID(pass, 1, 1, 1), RuleMatch::kNew);
    EXPECT_EQ(t.AddRuleID(pass2, 1, 1, 1), RuleMatch::kConflict);
    auto sameButTier = PolicyRule("other-tier", "p1", 0, RuleAction::kPass);
    // The slot goes on holding the rule recorded first, the one of tier "a", since a repeat does
    // not overwrite it.
    EXPECT_EQ(t.AddRuleID(sameButTier, 1, 1, 1), RuleMatch::kSame) << "the tier is not compared";
  }
}

TEST(RuleTraceTest, ReplacingANonVerdictRuleDropsAVerdictItNoLongerHolds) {
  RuleTrace t;
  t.Init();
  auto allow = PolicyRule("b", "allow", 0, RuleAction::kAllow);
  auto pass = PolicyRule("b", "pass", 0, RuleAction::kPass);
  auto earlier = PolicyRule("a", "x", 0, RuleAction::kPass);
  t.AddRuleID(earlier, 0, 1, 1);
  t.AddRuleID(allow, 2, 4, 40);
  // A pass rule put in the verdict's slot: no verdict any more.
  t.ReplaceRuleID(pass, 2, 1, 1);
  // The last match was already 2, so no slot is emptied on the way. Overwriting slot 2 leaves the
  // verdict index pointing at a Pass rule, which makes ReplaceRuleID drop the verdict and take the
  // packets from 4 to 0.
  EXPECT_FALSE(t.FoundVerdict());
  EXPECT_EQ(t.PacketsCounter().Absolute(), 0);
  // The slots between the last match and the index are emptied; those beyond stay.
  RuleTrace u;
  u.Init();
  u.AddRuleID(PolicyRule("a", "x", 0, RuleAction::kPass), 1, 1, 1);
  u.AddRuleID(PolicyRule("c", "y", 0, RuleAction::kPass), 3, 1, 1);
  u.AddRuleID(PolicyRule("d", "z", 0, RuleAction::kAllow), 6, 1, 1);
  // Brings the last match back from 6 to 0, so that the replacement at 4 empties slots 1 to 3.
  // Without this hit the last match would still be 6 and nothing would be emptied.
  u.AddRuleID(PolicyRule("a", "w", 0, RuleAction::kPass), 0, 1, 1);
  u.ReplaceRuleID(PolicyRule("b", "v", 0, RuleAction::kPass), 4, 1, 1);
  EXPECT_EQ(u.Slot(1), nullptr);
  EXPECT_EQ(u.Slot(3), nullptr);
  EXPECT_NE(u.Slot(6), nullptr);
  EXPECT_TRUE(u.FoundVerdict()) << "the verdict's slot still holds an Allow rule";
}

TEST(RuleTraceTest, GrowthKeepsTheRecordedSlots) {
  RuleTrace t;
  t.Init();
  auto first = PolicyRule("a", "x", 0, RuleAction::kPass);
  t.AddRuleID(first, 0, 1, 1);
  t.AddRuleID(PolicyRule("a", "y", 0, RuleAction::kPass), 9, 1, 1);
  EXPECT_EQ(t.Len(), 10);
  // Needs 10 + 20 = 30 slots. The last match is 9, and slots 10 to 24 are new and empty, so
  // growing brings no conflict with it.
  EXPECT_EQ(t.AddRuleID(PolicyRule("z", "verdict", 0, RuleAction::kAllow), 25, 1, 1), RuleMatch::kNew);
  EXPECT_EQ(t.Len(), 30);
  // Compares pointers: growth moves the very same rule object over instead of making another.
  EXPECT_EQ(t.Slot(0), first);
  EXPECT_NE(t.Slot(9), nullptr);
  EXPECT_EQ(t.VerdictIndex(), 25);

  RuleTrace u;
  u.Init();
  // Index 10 is the first that no longer fits the in-record slots and takes the smallest step, 10
  // + 10 = 20.
  u.AddRuleID(PolicyRule("z", "verdict", 0, RuleAction::kAllow), 10, 1, 1);
  EXPECT_EQ(u.Len(), 20);
}

TEST(RuleTraceTest, ReducedPath) {
  // Hits are recorded in the order listed, and want is in path order. The deny value counts only
  // where a path is expected, because without a verdict Path returns before it works out that
  // flag.
  struct Case {
    std::string name;
    std::vector<std::pair<int, RuleIDPtr>> hits;
    std::vector<std::string> want;
    bool deny;
  };
  // In the first case p1 stands for tier a, so p2 is jumped over. The two staged entries with
  // index -1 differ in what ends tier a: an end-of-tier pass in slot 1 keeps s1 and its Deny,
  // while an Allow there drops both.
  const Case cases[] = {
      {"first enforced rule per tier, then the verdict",
       {{0, PolicyRule("a", "p1", 0, RuleAction::kPass)}, {1, PolicyRule("a", "p2", 0, RuleAction::kPass)},
        {2, PolicyRule("b", "allow", 0, RuleAction::kAllow)}},
       {"a/p1", "b/allow"},
       false},
      {"a staged Deny before the verdict",
       {{0, Staged("a", "s1", 0, RuleAction::kDeny)}, {1, PolicyRule("a", "allow", 0, RuleAction::kAllow)}},
       {"a/s1", "a/allow"},
       true},
      {"end-of-tier pass entries are passed over",
       {{0, EndOfTierPass("a")}, {1, PolicyRule("b", "deny", 0, RuleAction::kDeny)}},
       {"b/deny"},
       true},
      {"a staged end-of-policy entry whose tier ends in a pass",
       {{0, Staged("a", "s1", -1, RuleAction::kDeny)}, {1, EndOfTierPass("a")},
        {2, PolicyRule("b", "allow", 0, RuleAction::kAllow)}},
       {"a/s1", "b/allow"},
       true},
      {"a staged end-of-policy entry whose tier does not end in a pass",
       {{0, Staged("a", "s1", -1, RuleAction::kDeny)}, {1, PolicyRule("a", "allow", 0, RuleAction::kAllow)}},
       {"a/allow"},
       false},
      {"no verdict: empty", {{0, PolicyRule("a", "p1", 0, RuleAction::kPass)}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleTrace t;
    t.Init();
    for (const auto& [idx, rule] : c.hits) {
      // A refused hit would make the path comparison meaningless, so the test stops here; that
      // also skips the remaining cases.
      ASSERT_NE(t.AddRuleID(rule, idx, 1, 10), RuleMatch::kConflict);
    }
    EXPECT_EQ(Names(t.Path()), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(t.HasDenyRule(), c.deny);
    }
  }
}

TEST(RuleTraceTest, StagedDenyIsNoVerdictAndAddsNothing) {
  RuleTrace t;
  t.Init();
  EXPECT_EQ(t.AddRuleID(Staged("a", "s1", 0, RuleAction::kDeny), 0, 4, 40), RuleMatch::kNew);
  EXPECT_FALSE(t.FoundVerdict());
  // The 4 packets of the staged hit are not kept anywhere: only verdict rules add to the counters,
  // so the Allow below starts from 0 and gives 1.
  EXPECT_EQ(t.PacketsCounter().Absolute(), 0);
  t.AddRuleID(PolicyRule("a", "allow", 0, RuleAction::kAllow), 1, 1, 10);
  EXPECT_EQ(t.PacketsCounter().Absolute(), 1);
  EXPECT_EQ(Names(t.Path()), (std::vector<std::string>{"a/s1", "a/allow"}));
  // Reads the flag set by the Path call above, so that call has to come first. The staged Deny
  // sets it even though the flow's action is Allow.
  EXPECT_TRUE(t.HasDenyRule());
  EXPECT_EQ(t.ToRuleString(), "( s1 , allow )");
}

TEST(RuleTraceTest, ThePathIsCachedUntilTheNextChange) {
  RuleTrace t;
  t.Init();
  t.AddRuleID(PolicyRule("a", "allow", 0, RuleAction::kAllow), 1, 1, 10);
  const auto* first = &t.Path();
  EXPECT_EQ(first->size(), 1u);
  EXPECT_EQ(&t.Path(), first);
  // Index 0 is below the last match 1, so there is no gap to check, and a staged Deny is no second
  // verdict. The hit is therefore new and clears the cache, and the path grows from one entry to
  // two.
  t.AddRuleID(Staged("a", "s1", 0, RuleAction::kDeny), 0, 1, 10);
  EXPECT_EQ(t.Path().size(), 2u);
}

// Argument order is source, destination, protocol, source port, destination port. The tests pass
// protocol 6, which is TCP.
types::Tuple T(std::string src, std::string dst, int proto, int sport, int dport) {
  return types::MakeTuple(ip::ParseIPAs16Byte(src).first, ip::ParseIPAs16Byte(dst).first, proto, sport, dport);
}

// A workload endpoint reduced to its key and whether it is local, the two things these tests vary.
// Match data is null and labels are empty, so it cannot serve a test that looks up policies
// through the endpoint. Key, GenerateName and Labels return references to members, valid only
// while the endpoint lives.
class FakeEndpoint final : public calc::EndpointData {
 public:
  FakeEndpoint(std::string workload, bool local) : key_(backend::model::WorkloadEndpointKey{"node1", "k8s", std::move(workload), "eth0"}), local_(local) {}
  const calc::MatchData* EgressMatchData() const override { return nullptr; }
  const std::string& GenerateName() const override { return name_; }
  const calc::MatchData* IngressMatchData() const override { return nullptr; }
  bool IsHostEndpoint() const override { return false; }
  bool IsLocal() const override { return local_; }
  const backend::model::Key& Key() const override { return key_; }
  const stdx::uniquelabels::Map& Labels() const override { return labels_; }

 private:
  backend::model::Key key_;
  bool local_;
  std::string name_;
  stdx::uniquelabels::Map labels_;
};

TEST(DataTest, VerdictFoundNeedsAVerdictAtEachLocalEnd) {
  const MonoTime now{};
  auto local = std::make_shared<FakeEndpoint>("ns/a", true);
  auto remote = std::make_shared<FakeEndpoint>("ns/b", false);
  const auto t = T("10.0.0.1", "10.0.0.2", 6, 1000, 80);
  EXPECT_TRUE(Data(t, nullptr, nullptr, now).VerdictFound()) << "both ends absent";
  EXPECT_TRUE(Data(t, remote, remote, now).VerdictFound()) << "both ends remote";
  // Only the destination is local here, so an ingress verdict alone completes the record.
  Data d(t, remote, local, now);
  EXPECT_FALSE(d.VerdictFound());
  d.AddRuleID(PolicyRule("a", "allow", 0, RuleAction::kAllow, "GlobalNetworkPolicy", RuleDir::kIngress), 0, 1, 1, now);
  EXPECT_TRUE(d.VerdictFound());
  Data e(t, local, remote, now);
  // The same ingress rule as above, but now the source is the local end, and that end waits for an
  // egress verdict.
  e.AddRuleID(PolicyRule("a", "allow", 0, RuleAction::kAllow, "GlobalNetworkPolicy", RuleDir::kIngress), 0, 1, 1, now);
  EXPECT_FALSE(e.VerdictFound()) << "an ingress verdict does not serve a local source";
}

TEST(DataTest, PreDNATTuple) {
  const auto t = T("10.0.0.1", "10.0.0.2", 6, 1000, 80);
  Data d(t, nullptr, nullptr, MonoTime{});
  // Without DNAT the record's own tuple comes back together with the error, so a caller gets a
  // usable tuple either way.
  auto [same, err] = d.PreDNATTuple();
  EXPECT_EQ(same, t);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "tuple is not a DNAT connection");
  EXPECT_TRUE(err->SameAs(ErrNotDNATTuple()));
  d.IsDNAT = true;
  d.PreDNATAddr = ip::ParseIPAs16Byte("10.96.0.10").first;
  d.PreDNATPort = 8080;
  auto [pre, none] = d.PreDNATTuple();
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(pre, T("10.0.0.1", "10.96.0.10", 6, 1000, 8080));
}

TEST(DataTest, StampsAndDirtiness) {
  using std::chrono::seconds;
  const MonoTime t0{seconds(100)};
  Data d(T("10.0.0.1", "10.0.0.2", 6, 1000, 80), nullptr, nullptr, t0);
  EXPECT_TRUE(d.IsDirty());
  // A new record starts dirty, so the flag is cleared before each step below to show what that
  // step alone does.
  d.ClearConnDirtyFlag();
  auto allow = PolicyRule("a", "allow", 0, RuleAction::kAllow, "GlobalNetworkPolicy", RuleDir::kEgress);
  EXPECT_EQ(d.AddRuleID(allow, 0, 1, 1, t0 + seconds(1)), RuleMatch::kNew);
  EXPECT_EQ(d.RuleUpdatedAt(), t0 + seconds(1));
  EXPECT_TRUE(d.EgressRuleTrace.FoundVerdict());
  d.ClearConnDirtyFlag();
  EXPECT_EQ(d.AddRuleID(allow, 0, 1, 1, t0 + seconds(2)), RuleMatch::kSame);
  EXPECT_FALSE(d.IsDirty()) << "a repeated hit changes no stamp";
  EXPECT_EQ(d.UpdatedAt(), t0 + seconds(1));
  // A rule of another direction code changes nothing.
  auto odd = std::make_shared<calc::RuleID>(*allow);
  odd->Direction = static_cast<RuleDir>('X');
  // kSame here means that nothing was recorded, not that slot 1 already held the rule.
  EXPECT_EQ(d.AddRuleID(odd, 1, 1, 1, t0 + seconds(3)), RuleMatch::kSame);
  d.ReplaceRuleID(odd, 1, 1, 1, t0 + seconds(4));
  EXPECT_TRUE(d.IsDirty()) << "a replacement stamps the record whatever the direction";
  EXPECT_EQ(d.RuleUpdatedAt(), t0 + seconds(4));

  d.ClearConnDirtyFlag();
  d.SetConntrackCounters(10, 1000, t0 + seconds(5));
  EXPECT_TRUE(d.IsDirty());
  EXPECT_TRUE(d.IsConnection);
  d.ClearConnDirtyFlag();
  // The counters take running totals, not increments, so giving 10 and 1000 again is no change.
  d.SetConntrackCounters(10, 1000, t0 + seconds(6));
  EXPECT_FALSE(d.IsDirty()) << "the same totals";
  EXPECT_EQ(d.UpdatedAt(), t0 + seconds(6)) << "stamped in every case";
  d.SetExpired(t0 + seconds(7));
  EXPECT_TRUE(d.Expired);
  d.ResetConntrackCounters();
  EXPECT_FALSE(d.Expired);
  EXPECT_FALSE(d.IsConnection);
  EXPECT_EQ(d.ConntrackPacketsCounter().Absolute(), 0);
}

TEST(DataTest, MetricUpdates) {
  const MonoTime now{};
  auto local = std::make_shared<FakeEndpoint>("ns/a", true);
  auto remote = std::make_shared<FakeEndpoint>("ns/b", false);
  Data d(T("10.0.0.1", "10.0.0.2", 6, 1000, 80), local, remote, now);
  d.NatOutgoingPort = 4444;
  d.PreDNATPort = 8080;
  // The service port number expected below is 8080 from PreDNATPort, not the tuple's destination
  // port 80.
  d.DstSvc = {"ns", "web", "http"};
  auto egress = PolicyRule("a", "allow", 0, RuleAction::kAllow, "GlobalNetworkPolicy", RuleDir::kEgress);
  auto pending = PolicyRule("a", "staged", 0, RuleAction::kDeny, "StagedGlobalNetworkPolicy", RuleDir::kEgress);
  d.AddRuleID(egress, 0, 3, 300, now);
  d.EgressPendingRuleIDs = {pending};

  // The update without connection data takes its numbers from the egress rule trace: the 3 packets
  // and 300 bytes of the one hit go out, and the incoming side stays zero.
  auto noConn = d.MetricUpdateEgressNoConn(types::UpdateType::kReport);
  EXPECT_EQ(noConn.Tuple, d.Tuple);
  EXPECT_EQ(noConn.NatOutgoingPort, 4444);
  EXPECT_EQ(noConn.SrcEp, local);
  EXPECT_EQ(noConn.DstService.ServicePortName.name, "web");
  EXPECT_EQ(noConn.DstService.PortNum, 8080);
  EXPECT_THAT(noConn.RuleIDs, ElementsAre(egress));
  EXPECT_THAT(noConn.PendingRuleIDs, ElementsAre(pending));
  EXPECT_EQ(noConn.InMetric, types::Value{});
  EXPECT_EQ(noConn.OutMetric, (types::Value{3, 300}));
  EXPECT_EQ(noConn.UnknownRuleID, nullptr);

  d.SetConntrackCounters(10, 1000, now);
  d.SetConntrackCountersReverse(20, 2000, now);
  // With connection data the numbers come from conntrack instead. Seen from the source, the
  // forward counters (10, 1000) are outgoing and the reverse ones (20, 2000) incoming.
  auto conn = d.MetricUpdateEgressConn(types::UpdateType::kExpire);
  EXPECT_EQ(conn.UpdateType, types::UpdateType::kExpire);
  EXPECT_TRUE(conn.IsConnection);
  EXPECT_EQ(conn.InMetric, (types::Value{20, 2000}));
  EXPECT_EQ(conn.OutMetric, (types::Value{10, 1000}));
  // The destination sees the same two counters the other way round: forward traffic comes in and
  // reverse traffic goes out.
  auto in = d.MetricUpdateIngressConn(types::UpdateType::kReport);
  EXPECT_EQ(in.InMetric, (types::Value{10, 1000}));
  EXPECT_EQ(in.OutMetric, (types::Value{20, 2000}));
  // The only rule recorded was an egress one, so the ingress update carries traffic but no rules.
  EXPECT_THAT(in.RuleIDs, IsEmpty());
  auto inNoConn = d.MetricUpdateIngressNoConn(types::UpdateType::kReport);
  EXPECT_EQ(inNoConn.OutMetric, types::Value{});

  const std::string text = d.String();
  // Checks chosen fragments rather than the whole text, so fields not named here may change
  // without breaking the test.
  EXPECT_THAT(text, ::testing::HasSubstr("dstSvc={ns.web.http}"));
  EXPECT_THAT(text, ::testing::HasSubstr("connTrackCtr={packets=10 bytes=1000}"));
  EXPECT_THAT(text, ::testing::HasSubstr("srcEp={WEP(node1/k8s/ns/a/eth0)}"));
}

}  // namespace
}  // namespace nerova::tovak::collector
