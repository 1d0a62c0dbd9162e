/*
 * Drives the policy lookups cache through an active rules calculator and compares the whole
 * resulting table with a literal one. Updates go into the graph, the calculator decides what is
 * active, and the cache attached to it gains or drops entries; Table and Lookup then read those
 * back by prefix text. Deletions follow in the second half, so every later expectation builds on
 * the state left by the earlier sends.
 */
#include "tovak/calc/lookups/policy_lookups_cache.h"

#include "tests/support/calc/graph.h"
#include "tovak/calc/lookups/policy_lookups_cache_testing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace policycachetesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using tests::calc::Deletion;
using tests::calc::Put;

// Fed by the active rules calculator: the policy's rules, its tier's end-of-tier entries, the
// no-match entries of a staged policy, an endpoint's profile, and the constant entries.
TEST(PolicyLookupsCache, FollowsTheActiveRulesCalculator) {
  tests::calc::ArcGraph graph("node-a");
  PolicyLookupsCache cache;
  // Attached before the first Send, so that the cache is in place for every update the test makes.
  graph.arc.SetPolicyLookupCache(&cache);

  // The four ingress words exercise the action mapping: "next-tier" becomes Pass at index 1, and
  // "log", which RuleActionFromText does not know, becomes Deny at index 2.
  graph.Send(Put(model::PolicyKey{.name = "allow-dns", .kind = "GlobalNetworkPolicy"},
                 Everywhere("default", {"allow", "next-tier", "log", "deny"}, {"pass"})));
  // No egress rules are given, yet the table expects a no-match entry in both directions for this
  // staged policy, with Index -1 and no number in the prefix.
  graph.Send(Put(model::PolicyKey{.name = "sp1", .kind = "StagedGlobalNetworkPolicy"},
                 Everywhere("t1", {"allow"})));
  model::WorkloadEndpoint wep;
  wep.profileIDs = std::vector<std::string>{"kns.ns1"};
  // Unlike the two policies, a profile needs an endpoint that names it, so ARI0 depends on the
  // endpoint sent below.
  graph.Send(Put(model::ProfileRulesKey{.profileKey = {.name = "kns.ns1"}},
                 model::ProfileRules{.inboundRules = Rules({"allow"})}));
  const model::WorkloadEndpointKey wepKey{.hostname = "node-a", .orchestratorID = "k8s", .workloadID = "ns1/pod",
                                          .endpointID = "eth0"};
  graph.Send(Put(wepKey, wep));

  // Each tier in use contributes four end-of-tier entries, deny and pass for both directions,
  // whatever its policies hold. DRI and DRE belong to no tier, policy or profile.
  const std::map<std::string, std::string> want = {
      {"DRI", "Rule(Tier=,Kind=,Name=,Namespace=,Direction=Ingress,Index=0,Action=Deny)"},
      {"DRE", "Rule(Tier=,Kind=,Name=,Namespace=,Direction=Egress,Index=0,Action=Deny)"},
      {"API0|gnp/allow-dns",
       "Rule(Tier=default,Kind=GlobalNetworkPolicy,Name=allow-dns,Namespace=,Direction=Ingress,Index=0,Action=Allow)"},
      {"PPI1|gnp/allow-dns",
       "Rule(Tier=default,Kind=GlobalNetworkPolicy,Name=allow-dns,Namespace=,Direction=Ingress,Index=1,Action=Pass)"},
      {"DPI2|gnp/allow-dns",
       "Rule(Tier=default,Kind=GlobalNetworkPolicy,Name=allow-dns,Namespace=,Direction=Ingress,Index=2,Action=Deny)"},
      {"DPI3|gnp/allow-dns",
       "Rule(Tier=default,Kind=GlobalNetworkPolicy,Name=allow-dns,Namespace=,Direction=Ingress,Index=3,Action=Deny)"},
      {"PPE0|gnp/allow-dns",
       "Rule(Tier=default,Kind=GlobalNetworkPolicy,Name=allow-dns,Namespace=,Direction=Egress,Index=0,Action=Pass)"},
      {"DPI|default", "Rule(Tier=default,Kind=,Name=,Namespace=,Direction=Ingress,Index=0,Action=Deny)"},
      {"DPE|default", "Rule(Tier=default,Kind=,Name=,Namespace=,Direction=Egress,Index=0,Action=Deny)"},
      {"PPI|default", "Rule(Tier=default,Kind=,Name=,Namespace=,Direction=Ingress,Index=0,Action=Pass)"},
      {"PPE|default", "Rule(Tier=default,Kind=,Name=,Namespace=,Direction=Egress,Index=0,Action=Pass)"},
      {"API0|sgnp/sp1",
       "Rule(Tier=t1,Kind=StagedGlobalNetworkPolicy,Name=sp1,Namespace=,Direction=Ingress,Index=0,Action=Allow)"},
      {"DPI|sgnp/sp1",
       "Rule(Tier=t1,Kind=StagedGlobalNetworkPolicy,Name=sp1,Namespace=,Direction=Ingress,Index=-1,Action=Deny)"},
      {"DPE|sgnp/sp1",
       "Rule(Tier=t1,Kind=StagedGlobalNetworkPolicy,Name=sp1,Namespace=,Direction=Egress,Index=-1,Action=Deny)"},
      {"DPI|t1", "Rule(Tier=t1,Kind=,Name=,Namespace=,Direction=Ingress,Index=0,Action=Deny)"},
      {"DPE|t1", "Rule(Tier=t1,Kind=,Name=,Namespace=,Direction=Egress,Index=0,Action=Deny)"},
      {"PPI|t1", "Rule(Tier=t1,Kind=,Name=,Namespace=,Direction=Ingress,Index=0,Action=Pass)"},
      {"PPE|t1", "Rule(Tier=t1,Kind=,Name=,Namespace=,Direction=Egress,Index=0,Action=Pass)"},
      {"ARI0|kns.ns1", "Rule(Tier=,Kind=,Name=kns.ns1,Namespace=,Direction=Ingress,Index=0,Action=Allow)"},
  };
  // Comparing whole maps also catches a stray entry, which separate lookups would miss.
  EXPECT_EQ(Table(cache), want);
  // The two policies count, the staged one included; the active profile does not raise the figure.
  EXPECT_EQ(cache.PoliciesGaugeValue(), 2);
  EXPECT_EQ(Lookup(cache, "API0|gnp/allow-dns")->GetFlowLogPolicyName(), "default|gnp:allow-dns|allow");
  // A no-match entry of a staged policy keeps its kind, so it is reported under the policy's name
  // and not as "eot".
  EXPECT_EQ(Lookup(cache, "DPI|sgnp/sp1")->GetFlowLogPolicyName(), "t1|sgnp:sp1|deny");
  EXPECT_EQ(Lookup(cache, "DRE")->GetFlowLogPolicyName(), "__PROFILE__|pro:__NO_MATCH__|deny");
  EXPECT_EQ(Lookup(cache, "nothing"), nullptr);

  // A record handed out outlives its entry.
  auto kept = Lookup(cache, "ARI0|kns.ns1");
  // The profile's rules are not deleted, but no endpoint refers to them any longer, which is
  // enough to drop their entry.
  graph.Send(Deletion(wepKey));
  graph.Send(Deletion(model::PolicyKey{.name = "sp1", .kind = "StagedGlobalNetworkPolicy"}));
  EXPECT_EQ(Lookup(cache, "ARI0|kns.ns1"), nullptr);
  EXPECT_EQ(kept->GetFlowLogPolicyName(), "__PROFILE__|pro:kns.ns1|allow");
  auto rest = want;
  // sp1 was the only policy in t1, so the tier's four end-of-tier entries go with it, while those
  // of "default" stay because allow-dns is still active.
  for (const auto* gone : {"ARI0|kns.ns1", "API0|sgnp/sp1", "DPI|sgnp/sp1", "DPE|sgnp/sp1", "DPI|t1", "DPE|t1",
                           "PPI|t1", "PPE|t1"}) {
    rest.erase(gone);
  }
  EXPECT_EQ(Table(cache), rest);
  EXPECT_EQ(cache.PoliciesGaugeValue(), 1);
}

}  // namespace
}  // namespace nerova::tovak::calc
