/*
 * Checks how rule IDs are rendered and how the policy lookups cache maps NFLOG prefixes, and
 * optional 64-bit numbers, to them. One test feeds the cache through the active rules calculator;
 * the others call OnPolicyActive and OnPolicyInactive directly. Small builders make the policies,
 * and Table reads the whole cache back from its dump, so that a leftover entry fails a test just
 * as a missing one does. The last test compares the cache after each random step with a table
 * worked out from the active policies alone.
 */
#include "tovak/calc/policy_lookups_cache.h"

#include "tests/support/calc/graph.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
using rules::RuleAction;
using rules::RuleDir;
using tests::calc::Deletion;
using tests::calc::Put;

// Sets nothing but the action, since the tests here tell rules apart by action, direction and
// position only.
model::Rule R(std::string action) {
  model::Rule rule;
  rule.action = action;
  return rule;
}

// Keeps the order of the actions, because a rule's position becomes the index in its prefix:
// {"allow", "deny"} inbound gives API0 and DPI1.
std::vector<model::Rule> Rules(const std::vector<std::string>& actions) {
  std::vector<model::Rule> out;
  for (const auto& a : actions) out.push_back(R(a));
  return out;
}

// A policy active on every node, so that no endpoint is needed to activate it.
model::Policy Everywhere(std::string tier, std::vector<std::string> in, std::vector<std::string> out = {}) {
  // Inbound rules are always set, even to an empty list, while outbound rules stay absent when
  // none are given. Callers thus cover both forms of "no rules", and code that walks the outbound
  // list must check that it is there.
  model::Policy p;
  p.tier = std::move(tier);
  p.selector = "all()";
  p.inboundRules = Rules(in);
  if (!out.empty()) p.outboundRules = Rules(out);
  p.performanceHints = std::vector<api::PolicyPerformanceHint>{std::string(api::kPerfHintAssumeNeededOnEveryNode)};
  return p;
}

// Turns readable text into the fixed-size key the cache is searched by. The result is null for a
// prefix that has no entry, so dereference it only where the entry must exist.
std::shared_ptr<const RuleID> Lookup(const PolicyLookupsCache& cache, std::string_view prefix) {
  return cache.GetRuleIDFromNFLOGPrefix(NFLOGPrefixKeyFromString(prefix));
}

// The table: prefix text -> RuleID String, read back from Dump.
std::map<std::string, std::string> Table(const PolicyLookupsCache& cache) {
  // Relies on the dump's fixed layout: a 64-byte key, ": ", the RuleID text, then a newline
  // between records. For the first record the key takes bytes 0 to 63, the separator 64 and 65,
  // and the text starts at 66. A change to that layout breaks every test that compares tables.
  std::map<std::string, std::string> out;
  const std::string dump = cache.Dump();
  size_t pos = 0;
  while (pos < dump.size()) {
    const std::string key = dump.substr(pos, 64);
    EXPECT_EQ(dump.substr(pos + 64, 2), ": ");
    size_t end = dump.find('\n', pos + 66);
    // The last record may lack a newline. Its end is then the end of the dump, and the next pos
    // lies past it, which ends the loop.
    if (end == std::string::npos) end = dump.size();
    // Keys are padded with NUL bytes, so a NUL in the last byte means the search for the first one
    // below finds the end of the text.
    EXPECT_EQ(key.back(), '\0');
    out[key.substr(0, key.find('\0'))] = dump.substr(pos + 66, end - pos - 66);
    pos = end + 1;
  }
  return out;
}

// Runs RuleIDs through both text forms and then through the predicates. The later checks pick rows
// by index, so a new row belongs at the end of the table, or those indexes must be adjusted.
TEST(RuleID, FlowLogNamesStringsAndPredicates) {
  struct Row {
    RuleID id;
    std::string fpName;
    std::string string;
  };
  // The rows cover cluster-wide and namespaced policies, a profile, end-of-tier entries with deny
  // and pass, a staged policy's index -1, and missing names. An empty kind reads as "pro" when the
  // tier is empty too and as "eot" when a tier is given. The last row has a kind, direction and
  // action outside the known values: the kind is printed as it stands, the other two as empty
  // text.
  const Row rows[] = {
      {NewRuleID("GlobalNetworkPolicy", "default", "allow-dns", "", 0, RuleDir::kIngress, RuleAction::kAllow),
       "default|gnp:allow-dns|allow",
       "Rule(Tier=default,Kind=GlobalNetworkPolicy,Name=allow-dns,Namespace=,Direction=Ingress,Index=0,Action=Allow)"},
      {NewRuleID("NetworkPolicy", "t1", "np1", "ns1", 3, RuleDir::kEgress, RuleAction::kDeny), "t1|np:ns1/np1|deny",
       "Rule(Tier=t1,Kind=NetworkPolicy,Name=np1,Namespace=ns1,Direction=Egress,Index=3,Action=Deny)"},
      {NewRuleID("", "", "kns.ns1", "", 1, RuleDir::kIngress, RuleAction::kAllow), "__PROFILE__|pro:kns.ns1|allow",
       "Rule(Tier=,Kind=,Name=kns.ns1,Namespace=,Direction=Ingress,Index=1,Action=Allow)"},
      {NewRuleID("", "t1", "", "", 0, RuleDir::kIngress, RuleAction::kDeny), "t1|eot:__NO_MATCH__|deny",
       "Rule(Tier=t1,Kind=,Name=,Namespace=,Direction=Ingress,Index=0,Action=Deny)"},
      {NewRuleID("", "t1", "", "", 0, RuleDir::kEgress, RuleAction::kPass), "t1|eot:__NO_MATCH__|pass",
       "Rule(Tier=t1,Kind=,Name=,Namespace=,Direction=Egress,Index=0,Action=Pass)"},
      {NewRuleID("StagedGlobalNetworkPolicy", "t1", "sp1", "", -1, RuleDir::kIngress, RuleAction::kDeny),
       "t1|sgnp:sp1|deny",
       "Rule(Tier=t1,Kind=StagedGlobalNetworkPolicy,Name=sp1,Namespace=,Direction=Ingress,Index=-1,Action=Deny)"},
      {NewRuleID("KubernetesClusterNetworkPolicy", "adm", "", "", 0, RuleDir::kIngress, RuleAction::kPass),
       "adm|kcnp:__NO_MATCH__|pass",
       "Rule(Tier=adm,Kind=KubernetesClusterNetworkPolicy,Name=,Namespace=,Direction=Ingress,Index=0,Action=Pass)"},
      {NewRuleID("", "", "", "", 0, RuleDir::kEgress, RuleAction::kDeny), "__PROFILE__|pro:__NO_MATCH__|deny",
       "Rule(Tier=,Kind=,Name=,Namespace=,Direction=Egress,Index=0,Action=Deny)"},
      {NewRuleID("Odd", "t", "n", "", 0, static_cast<RuleDir>('X'), static_cast<RuleAction>('Y')), "t|Odd:n|",
       "Rule(Tier=t,Kind=Odd,Name=n,Namespace=,Direction=,Index=0,Action=)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.id.GetFlowLogPolicyName(), row.fpName);
    EXPECT_EQ(row.id.String(), row.string);
  }
  // The free function accepts a null record and gives empty text, so a caller can pass on the
  // result of a failed lookup.
  EXPECT_EQ(GetFlowLogPolicyName(nullptr), "");

  // Row 4 is the pass entry at the end of t1. Row 3 is the deny entry of the same tier, which must
  // not count as an end-of-tier pass.
  const RuleID& eot = rows[4].id;
  EXPECT_TRUE(eot.IsEndOfTier());
  EXPECT_TRUE(eot.IsEndOfTierPass());
  EXPECT_FALSE(rows[3].id.IsEndOfTierPass());
  // Index -1 marks the entry for traffic that matched none of the policy's rules, as opposed to a
  // rule at position 0 or above.
  EXPECT_TRUE(rows[5].id.IsTierDefaultActionRule());
  EXPECT_TRUE(rows[2].id.IsProfile());
  EXPECT_EQ(rows[2].id.TierString(), "__PROFILE__");
  EXPECT_EQ(eot.NameString(), "__NO_MATCH__");
  EXPECT_EQ(rows[0].id.NamespaceString(), "__GLOBAL__");
  EXPECT_TRUE(rows[1].id.IsNamespaced());
  EXPECT_EQ(rows[1].id.ActionString(), "deny");
  EXPECT_EQ(rows[1].id.DirectionString(), "egress");
  EXPECT_EQ(rows[8].id.ActionString(), "");
  EXPECT_EQ(rows[8].id.DirectionString(), "");

  // The tier takes no part in equality; everything else does.
  auto a = NewRuleID("NetworkPolicy", "t1", "np1", "ns1", 3, RuleDir::kEgress, RuleAction::kDeny);
  EXPECT_TRUE(a.Equals(NewRuleID("NetworkPolicy", "other", "np1", "ns1", 3, RuleDir::kEgress, RuleAction::kDeny)));
  EXPECT_FALSE(a.Equals(NewRuleID("NetworkPolicy", "t1", "np1", "ns1", 2, RuleDir::kEgress, RuleAction::kDeny)));
  EXPECT_FALSE(a.Equals(NewRuleID("NetworkPolicy", "t1", "np1", "ns1", 3, RuleDir::kEgress, RuleAction::kAllow)));
}

// Fed by the active rules calculator: the policy's rules, its tier's end-of-tier entries, the
// no-match entries of a staged policy, an endpoint's profile, and the constant entries.
TEST(PolicyLookupsCache, FollowsTheActiveRulesCalculator) {
  tests::calc::ArcGraph graph("node-a");
  PolicyLookupsCache cache;
  // Attached before anything is sent, so that the very first activation already reaches the cache.
  graph.arc.SetPolicyLookupCache(&cache);

  // The inbound list shows how actions are recorded: "next-tier" becomes a pass (PPI1), and "log"
  // is entered as a deny (DPI2) just like the real deny after it (DPI3). Each direction counts
  // from 0, so the outbound pass is PPE0.
  graph.Send(Put(model::PolicyKey{.name = "allow-dns", .kind = "GlobalNetworkPolicy"},
                 Everywhere("default", {"allow", "next-tier", "log", "deny"}, {"pass"})));
  graph.Send(Put(model::PolicyKey{.name = "sp1", .kind = "StagedGlobalNetworkPolicy"},
                 Everywhere("t1", {"allow"})));
  // The endpoint is there for the profile only: profile rules become active when a local endpoint
  // names the profile, whereas the two policies are active without one.
  model::WorkloadEndpoint wep;
  wep.profileIDs = std::vector<std::string>{"kns.ns1"};
  graph.Send(Put(model::ProfileRulesKey{.profileKey = {.name = "kns.ns1"}},
                 model::ProfileRules{.inboundRules = Rules({"allow"})}));
  const model::WorkloadEndpointKey wepKey{.hostname = "node-a", .orchestratorID = "k8s", .workloadID = "ns1/pod",
                                          .endpointID = "eth0"};
  graph.Send(Put(wepKey, wep));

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
  // Both policies bring the four end-of-tier entries of their tier. Only the staged one adds
  // no-match entries, DPI| and DPE| followed by its own name.
  EXPECT_EQ(Table(cache), want);
  // The gauge counts policies only; the active profile does not add to it.
  EXPECT_EQ(cache.PoliciesGaugeValue(), 2);
  EXPECT_EQ(Lookup(cache, "API0|gnp/allow-dns")->GetFlowLogPolicyName(), "default|gnp:allow-dns|allow");
  EXPECT_EQ(Lookup(cache, "DPI|sgnp/sp1")->GetFlowLogPolicyName(), "t1|sgnp:sp1|deny");
  EXPECT_EQ(Lookup(cache, "DRE")->GetFlowLogPolicyName(), "__PROFILE__|pro:__NO_MATCH__|deny");
  EXPECT_EQ(Lookup(cache, "nothing"), nullptr);

  // A record handed out outlives its entry.
  auto kept = Lookup(cache, "ARI0|kns.ns1");
  // Deleting the endpoint is enough to retire the profile's entry, although the profile's rules
  // themselves are not deleted. Deleting sp1 also takes the entries of t1, as no other policy is
  // in that tier, while those of the default tier stay for allow-dns.
  graph.Send(Deletion(wepKey));
  graph.Send(Deletion(model::PolicyKey{.name = "sp1", .kind = "StagedGlobalNetworkPolicy"}));
  EXPECT_EQ(Lookup(cache, "ARI0|kns.ns1"), nullptr);
  EXPECT_EQ(kept->GetFlowLogPolicyName(), "__PROFILE__|pro:kns.ns1|allow");
  auto rest = want;
  for (const auto* gone : {"ARI0|kns.ns1", "API0|sgnp/sp1", "DPI|sgnp/sp1", "DPE|sgnp/sp1", "DPI|t1", "DPE|t1",
                           "PPI|t1", "PPE|t1"}) {
    rest.erase(gone);
  }
  EXPECT_EQ(Table(cache), rest);
  EXPECT_EQ(cache.PoliciesGaugeValue(), 1);
}

// With IDs on, a policy that loses its last rule loses exactly that prefix and its number; the
// others keep theirs, and each number maps back to its rule.
TEST(PolicyLookupsCache, ShrinkingPolicyKeepsTheOtherNumbers) {
  PolicyLookupsCache cache;
  const model::PolicyKey key{.name = "np1", .namespaceName = "ns1", .kind = "NetworkPolicy"};
  // Activated before IDs are switched on, so the lookup below finds no number; 0 stands for
  // "none".
  cache.OnPolicyActive(key, Everywhere("t1", {"allow"}));
  EXPECT_EQ(cache.GetID64FromNFLOGPrefix(NFLOGPrefixKeyFromString("API0|np/ns1/np1")), 0u);

  cache.SetUseIDs();
  // Activating the policy again gives all three of its rules a number, including API0, which was
  // in the table before. The tier's entries are not renewed by this, as the check on DPI|t1 shows.
  cache.OnPolicyActive(key, Everywhere("t1", {"allow", "deny", "allow"}));
  std::map<std::string, uint64_t> ids;
  for (const auto* p : {"API0|np/ns1/np1", "DPI1|np/ns1/np1", "API2|np/ns1/np1"}) {
    ids[p] = cache.GetID64FromNFLOGPrefix(NFLOGPrefixKeyFromString(p));
    ASSERT_NE(ids[p], 0u) << p;
    auto back = cache.GetRuleIDFromID64(ids[p]);
    ASSERT_NE(back, nullptr) << p;
    // Compares the shared pointers, so both lookups must lead to the very same record and not
    // merely to equal ones.
    EXPECT_EQ(back, Lookup(cache, p));
  }
  // Present before IDs were on: no number yet.
  EXPECT_EQ(cache.GetID64FromNFLOGPrefix(NFLOGPrefixKeyFromString("DPI|t1")), 0u);

  const auto before = Table(cache);
  // The third rule goes and the first two are unchanged. Numbers already handed out must survive
  // this, since whoever holds one would otherwise resolve it to nothing or to another rule.
  cache.OnPolicyActive(key, Everywhere("t1", {"allow", "deny"}));
  auto after = before;
  after.erase("API2|np/ns1/np1");
  EXPECT_EQ(Table(cache), after);
  EXPECT_EQ(cache.GetRuleIDFromID64(ids["API2|np/ns1/np1"]), nullptr);
  for (const auto* p : {"API0|np/ns1/np1", "DPI1|np/ns1/np1"}) {
    EXPECT_EQ(cache.GetID64FromNFLOGPrefix(NFLOGPrefixKeyFromString(p)), ids[p]) << p;
  }
  // A number that no entry holds gives null, the same answer as for the retired one above.
  EXPECT_EQ(cache.GetRuleIDFromID64(12345), nullptr);
}

// A tier's four end-of-tier entries are shared by its policies and must live exactly as long as
// one of them is active. The steps below cover a repeated activation, a move between tiers and the
// removal of an unknown policy.
TEST(PolicyLookupsCache, TierReferences) {
  PolicyLookupsCache cache;
  tests::LogCapture logs;
  const model::PolicyKey a{.name = "a", .kind = "GlobalNetworkPolicy"};
  const model::PolicyKey b{.name = "b", .kind = "GlobalNetworkPolicy"};

  // Activated twice, deactivated once: its tier's entries go with it.
  cache.OnPolicyActive(a, Everywhere("ta", {"allow"}));
  // The second activation must not count the policy twice for its tier. With a count of 2, the
  // single deactivation below would leave 1 and the tier's entries would stay behind.
  cache.OnPolicyActive(a, Everywhere("ta", {"allow"}));
  cache.OnPolicyInactive(a);
  EXPECT_EQ(Lookup(cache, "DPI|ta"), nullptr);
  EXPECT_EQ(Lookup(cache, "API0|gnp/a"), nullptr);

  // Moving from tier ta, where it was alone, to tb where b stays.
  cache.OnPolicyActive(a, Everywhere("ta", {"allow"}));
  cache.OnPolicyActive(b, Everywhere("tb", {"allow"}));
  // The move changes the action as well, so a's rule goes from API0 to DPI0 and its record must
  // name the new tier.
  cache.OnPolicyActive(a, Everywhere("tb", {"deny"}));
  for (const auto* p : {"DPI|ta", "DPE|ta", "PPI|ta", "PPE|ta"}) EXPECT_EQ(Lookup(cache, p), nullptr) << p;
  EXPECT_EQ(Lookup(cache, "DPI0|gnp/a")->Tier, "tb");
  cache.OnPolicyInactive(b);
  EXPECT_NE(Lookup(cache, "PPE|tb"), nullptr);  // a still counts for tb
  cache.OnPolicyInactive(a);
  EXPECT_EQ(Lookup(cache, "PPE|tb"), nullptr);

  const auto table = Table(cache);
  // The policy is already gone, so this must only log a warning and leave the table as it was.
  cache.OnPolicyInactive(a);
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning,
                          "Attempted to remove unknown policy Policy(Name=a, Namespace=, Kind=GlobalNetworkPolicy) "
                          "from PolicyLookupsCache"));
  EXPECT_EQ(Table(cache), table);
  EXPECT_EQ(table.size(), 2u);  // DRI, DRE
}

// Random activations, deactivations and tier moves: the table always equals one computed from
// the policies that are active, and the gauge their number.
TEST(PolicyLookupsCache, RandomSequenceMatchesRecomputation) {
  // A fixed seed makes a failing step repeatable. The standard fixes the output of mt19937, and
  // pick takes it modulo n because the results of the standard distributions may differ between
  // libraries.
  std::mt19937 rng(20261227);
  PolicyLookupsCache cache;
  cache.SetUseIDs();
  const std::vector<std::string> kinds = {"GlobalNetworkPolicy", "NetworkPolicy", "StagedGlobalNetworkPolicy"};
  const std::vector<std::string> tiers = {"default", "t1", "t2"};
  const std::vector<std::string> actions = {"allow", "deny", "pass", "next-tier", "log"};
  struct Active {
    model::PolicyKey key;
    model::Policy policy;
  };
  std::map<int, Active> active;
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  for (int step = 0; step < 600; ++step) {
    const int id = static_cast<int>(pick(12));
    // About a third of the steps try to deactivate. If the chosen policy is not active, the step
    // activates it instead, so every step does something to the cache.
    if (pick(3) == 0 && active.contains(id)) {
      cache.OnPolicyInactive(active[id].key);
      active.erase(id);
    } else {
      std::vector<std::string> in, out;
      // The count is drawn once, when the loop starts: 0 to 3 inbound and 0 to 2 outbound rules.
      // Policies without any rules therefore occur too.
      for (size_t i = pick(4); i > 0; --i) in.push_back(actions[pick(actions.size())]);
      for (size_t i = pick(3); i > 0; --i) out.push_back(actions[pick(actions.size())]);
      // The kind follows from the id, so an id always stands for the same key: 7 % 3 is 1, which
      // makes p7 a NetworkPolicy in "ns". Activating an active id again thus replaces its rules
      // and often moves it to another tier.
      const std::string& kind = kinds[id % 3];
      model::PolicyKey key{.name = "p" + std::to_string(id), .kind = kind};
      if (kind == "NetworkPolicy") key.namespaceName = "ns";
      Active entry{key, Everywhere(tiers[pick(tiers.size())], in, out)};
      cache.OnPolicyActive(key, entry.policy);
      active[id] = std::move(entry);
    }

    // Built anew in every step from the active policies, without regard to the steps before, so
    // that errors in the cache's incremental bookkeeping cannot carry over into the expectation.
    std::map<std::string, std::string> want = {
        {"DRI", NewRuleID("", "", "", "", 0, RuleDir::kIngress, RuleAction::kDeny).String()},
        {"DRE", NewRuleID("", "", "", "", 0, RuleDir::kEgress, RuleAction::kDeny).String()}};
    for (const auto& [_, a] : active) {
      const auto& k = a.key;
      const types::PolicyID owner{.name = k.name, .namespaceName = k.namespaceName, .kind = k.kind};
      for (auto dir : {RuleDir::kIngress, RuleDir::kEgress}) {
        const auto& list = dir == RuleDir::kIngress ? a.policy.inboundRules : a.policy.outboundRules;
        // The list may be absent, as Everywhere leaves out empty outbound rules.
        for (size_t i = 0; list && i < list->size(); ++i) {
          auto act = RuleActionFromText((*list)[i].action.view());
          want[rules::CalculateNFLOGPrefixStr(act, rules::RuleOwnerType::kPolicy, dir, i, owner)] =
              NewRuleID(k.kind, a.policy.tier, k.name, k.namespaceName, i, dir, act).String();
        }
        if (k.kind.starts_with("Staged")) {
          want[rules::CalculateNoMatchPolicyNFLOGPrefixStr(dir, owner)] =
              NewRuleID(k.kind, a.policy.tier, k.name, k.namespaceName, -1, dir, RuleAction::kDeny).String();
        }
        // Policies of the same tier write the same keys with equal values here, so the map merges
        // them. The cache has to reach the same result by dropping a tier's entries only with its
        // last policy.
        want[rules::CalculateEndOfTierDropNFLOGPrefixStr(dir, a.policy.tier)] =
            NewRuleID("", a.policy.tier, "", "", 0, dir, RuleAction::kDeny).String();
        want[rules::CalculateEndOfTierPassNFLOGPrefixStr(dir, a.policy.tier)] =
            NewRuleID("", a.policy.tier, "", "", 0, dir, RuleAction::kPass).String();
      }
    }
    ASSERT_EQ(Table(cache), want) << "step " << step;
    ASSERT_EQ(cache.PoliciesGaugeValue(), static_cast<double>(active.size())) << "step " << step;
    // Every entry added while IDs are on has a number that maps back to it.
    for (const auto& [prefix, _] : want) {
      // The two constant entries belong to no policy, so their numbers are not checked.
      if (prefix == "DRI" || prefix == "DRE") continue;
      const uint64_t n = cache.GetID64FromNFLOGPrefix(NFLOGPrefixKeyFromString(prefix));
      ASSERT_NE(n, 0u) << prefix;
      ASSERT_EQ(cache.GetRuleIDFromID64(n), Lookup(cache, prefix)) << prefix;
    }
  }
}

}  // namespace
}  // namespace nerova::tovak::calc
