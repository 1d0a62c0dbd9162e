/*
 * Runs tiers, policies and a local endpoint through a small calculation graph whose resolver calls
 * the cache back, then checks the match data stored for that endpoint. The mix of enforced and
 * staged policies, directions and default actions makes the ingress and egress numbering differ.
 * The last step deletes the endpoint and expects the cache to mark it.
 */
#include "tovak/calc/lookups/endpoint_lookups_cache.h"

#include "tests/support/calc/mini_graph.h"
#include "tests/support/calc/updates.h"
#include "tovak/calc/lookups/endpoint_lookups_cache_testing.h"
#include "tovak/calc/policy_resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace endpointcachetesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using rules::RuleAction;
using rules::RuleDir;
using tests::calc::Deletion;
using tests::calc::Put;

// Positions of the rule trace, from tiers and policies sent through the real resolver.
TEST(EndpointLookupsCache, TracePositionsFromTheResolver) {
  tests::calc::MiniGraph g;
  auto cache = NewEndpointLookupsCache();
  // Local endpoints reach the cache through this callback; no dispatcher is registered with it
  // here.
  g.resolver->RegisterCallback(cache.get());

  auto policy = [](double order, std::vector<std::string> types) {
    model::Policy p;
    p.selector = "all()";
    p.order = order;
    p.types = std::move(types);
    return p;
  };
  auto tier = [](double order, std::string action) { return model::Tier{.order = order, .defaultAction = action}; };
  auto in = [&](std::string t, double order, std::vector<std::string> types = {"ingress"}) {
    auto p = policy(order, std::move(types));
    p.tier = std::move(t);
    return p;
  };
  // The orders 1, 2 and 3 fix the sequence of the tiers, on which the positions expected below
  // depend.
  g.Send(Put(model::TierKey{.name = "t1"}, tier(1, "Deny")));
  g.Send(Put(model::TierKey{.name = "t2"}, tier(2, "Pass")));
  g.Send(Put(model::TierKey{.name = "t3"}, tier(3, "pass")));  // not exactly "Pass": deny
  g.Send(Put(model::PolicyKey{.name = "a", .kind = "GlobalNetworkPolicy"}, in("t1", 1)));
  g.Send(Put(model::PolicyKey{.name = "s", .kind = "StagedGlobalNetworkPolicy"}, in("t1", 2)));
  g.Send(Put(model::PolicyKey{.name = "b", .namespaceName = "ns1", .kind = "NetworkPolicy"},
             in("t1", 3, {"ingress", "egress"})));
  // Being for egress only, c leaves t2 without an ingress entry or position, so ingress numbering
  // runs straight from t1 to t3.
  g.Send(Put(model::PolicyKey{.name = "c", .kind = "GlobalNetworkPolicy"}, in("t2", 1, {"egress"})));
  // A tier with only a staged policy, for ingress.
  g.Send(Put(model::PolicyKey{.name = "d", .kind = "StagedGlobalNetworkPolicy"}, in("t3", 1)));
  const auto key = Wep("node-a", "pod1");
  g.Send(Put(key, WepValue({"10.0.0.5/32"}, "pod-")));
  g.Status(backend::api::SyncStatus::kInSync);
  g.Flush();

  auto [ep, found] = cache->GetEndpoint(A("10.0.0.5"));
  ASSERT_TRUE(found);
  ASSERT_TRUE(ep->IsLocal());
  EXPECT_FALSE(ep->IsHostEndpoint());
  EXPECT_EQ(ep->GenerateName(), "pod-");
  EXPECT_EQ(ep->Labels().GetString("app"), "web");
  // A PolicyID lists kind, namespace and name, whereas NewRuleID below takes the name before the
  // namespace.
  const PolicyID a{"GlobalNetworkPolicy", "", "a"}, s{"StagedGlobalNetworkPolicy", "", "s"},
      b{"NetworkPolicy", "ns1", "b"}, c{"GlobalNetworkPolicy", "", "c"}, d{"StagedGlobalNetworkPolicy", "", "d"};

  const MatchData& ingress = *ep->IngressMatchData();
  // Enforced a leaves the counter at 0, so staged s gets 0 as well and moves it to 1 for b. The
  // end of t1 is also 1, which puts d, the first policy of t3, at 2.
  EXPECT_EQ(ingress.PolicyMatches, (absl::flat_hash_map<PolicyID, int>{{a, 0}, {s, 0}, {b, 1}, {d, 2}}));
  ASSERT_EQ(ingress.TierData.size(), 2u);
  EXPECT_EQ(ingress.TierData.at("t1").EndOfTierMatchIndex, 1);
  // Both a and b are enforced in t1; the later one, b, supplies the ID.
  EXPECT_EQ(ingress.TierData.at("t1").TierDefaultActionRuleID->String(),
            NewRuleID("NetworkPolicy", "t1", "b", "ns1", -1, RuleDir::kIngress, RuleAction::kDeny).String());
  // Staged d used up position 2, so its tier ends one further on, and profiles follow at 4.
  EXPECT_EQ(ingress.TierData.at("t3").EndOfTierMatchIndex, 3);
  // With only a staged policy in t3, there is no enforced one to carry the default action.
  EXPECT_FALSE(ingress.TierData.at("t3").TierDefaultActionRuleID.has_value());
  EXPECT_EQ(ingress.ProfileMatchIndex, 4);

  const MatchData& egress = *ep->EgressMatchData();
  // Without staged policies, each policy here shares its number with its tier's end: b and t1 have
  // 0, c and t2 have 1, which leaves 2 for profiles.
  EXPECT_EQ(egress.PolicyMatches, (absl::flat_hash_map<PolicyID, int>{{b, 0}, {c, 1}}));
  EXPECT_EQ(egress.TierData.at("t1").EndOfTierMatchIndex, 0);
  EXPECT_EQ(egress.TierData.at("t1").TierDefaultActionRuleID->String(),
            NewRuleID("NetworkPolicy", "t1", "b", "ns1", -1, RuleDir::kEgress, RuleAction::kDeny).String());
  EXPECT_EQ(egress.TierData.at("t2").EndOfTierMatchIndex, 1);
  EXPECT_EQ(egress.TierData.at("t2").TierDefaultActionRuleID->Action, RuleAction::kPass);
  EXPECT_FALSE(egress.TierData.contains("t3"));
  EXPECT_EQ(egress.ProfileMatchIndex, 2);

  // The resolver's deletion marks the local endpoint.
  g.Send(Deletion(key));
  g.Flush();
  // The record fetched before the deletion still serves, because the check goes by its key.
  EXPECT_TRUE(cache->IsEndpointDeleted(*ep));
}

}  // namespace
}  // namespace nerova::tovak::calc
