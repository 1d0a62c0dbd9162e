/*
 * Tests how PolicyLookupsCache keeps prefixes, their numbers and the tier entries in step through
 * activations, updates, tier moves and removals. Two tests trace small fixed sequences; the third
 * runs a random one and rebuilds the expected table from the active policies after each step.
 * Whether an entry has a number depends on whether it was written after SetUseIDs, so the position
 * of that call matters in each test that makes it.
 */
#include "tovak/calc/lookups/policy_lookups_cache.h"

#include "tests/support/log_capture.h"
#include "tovak/calc/lookups/policy_lookups_cache_testing.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace policycachetesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using rules::RuleAction;
using rules::RuleDir;

// With IDs on, a policy that loses its last rule loses exactly that prefix and its number; the
// others keep theirs, and each number maps back to its rule.
TEST(PolicyLookupsCache, ShrinkingPolicyKeepsTheOtherNumbers) {
  PolicyLookupsCache cache;
  const model::PolicyKey key{.name = "np1", .namespaceName = "ns1", .kind = "NetworkPolicy"};
  cache.OnPolicyActive(key, Everywhere("t1", {"allow"}));
  EXPECT_EQ(cache.GetID64FromNFLOGPrefix(NFLOGPrefixKeyFromString("API0|np/ns1/np1")), 0u);

  cache.SetUseIDs();
  // The same policy is activated again with IDs on: its rule entries are rewritten and numbered,
  // while the tier is already counted, so its end-of-tier entries are not written again.
  cache.OnPolicyActive(key, Everywhere("t1", {"allow", "deny", "allow"}));
  std::map<std::string, uint64_t> ids;
  for (const auto* p : {"API0|np/ns1/np1", "DPI1|np/ns1/np1", "API2|np/ns1/np1"}) {
    ids[p] = cache.GetID64FromNFLOGPrefix(NFLOGPrefixKeyFromString(p));
    ASSERT_NE(ids[p], 0u) << p;
    auto back = cache.GetRuleIDFromID64(ids[p]);
    ASSERT_NE(back, nullptr) << p;
    EXPECT_EQ(back, Lookup(cache, p));
  }
  // Present before IDs were on: no number yet.
  EXPECT_EQ(cache.GetID64FromNFLOGPrefix(NFLOGPrefixKeyFromString("DPI|t1")), 0u);

  const auto before = Table(cache);
  // Only the third rule goes. The first two keep action and position, so their prefixes are the
  // same texts, stored again rather than deleted.
  cache.OnPolicyActive(key, Everywhere("t1", {"allow", "deny"}));
  auto after = before;
  after.erase("API2|np/ns1/np1");
  EXPECT_EQ(Table(cache), after);
  // The released number must no longer lead to a rule.
  EXPECT_EQ(cache.GetRuleIDFromID64(ids["API2|np/ns1/np1"]), nullptr);
  for (const auto* p : {"API0|np/ns1/np1", "DPI1|np/ns1/np1"}) {
    EXPECT_EQ(cache.GetID64FromNFLOGPrefix(NFLOGPrefixKeyFromString(p)), ids[p]) << p;
  }
  EXPECT_EQ(cache.GetRuleIDFromID64(12345), nullptr);
}

// Follows the count of policies per tier through its effect on the end-of-tier entries, which
// exist exactly while the count is above zero.
TEST(PolicyLookupsCache, TierReferences) {
  PolicyLookupsCache cache;
  tests::LogCapture logs;
  const model::PolicyKey a{.name = "a", .kind = "GlobalNetworkPolicy"};
  const model::PolicyKey b{.name = "b", .kind = "GlobalNetworkPolicy"};

  // Activated twice, deactivated once: its tier's entries go with it.
  cache.OnPolicyActive(a, Everywhere("ta", {"allow"}));
  // The repeat must leave ta's count at 1; at 2, the single deactivation below would leave
  // "DPI|ta" behind.
  cache.OnPolicyActive(a, Everywhere("ta", {"allow"}));
  cache.OnPolicyInactive(a);
  EXPECT_EQ(Lookup(cache, "DPI|ta"), nullptr);
  EXPECT_EQ(Lookup(cache, "API0|gnp/a"), nullptr);

  // Moving from tier ta, where it was alone, to tb where b stays.
  cache.OnPolicyActive(a, Everywhere("ta", {"allow"}));
  cache.OnPolicyActive(b, Everywhere("tb", {"allow"}));
  // The move takes ta from 1 to 0 and tb from 1 to 2. Removing b then leaves tb at 1, and removing
  // a brings it to 0.
  cache.OnPolicyActive(a, Everywhere("tb", {"deny"}));
  for (const auto* p : {"DPI|ta", "DPE|ta", "PPI|ta", "PPE|ta"}) EXPECT_EQ(Lookup(cache, p), nullptr) << p;
  // The policy's prefix text does not contain the tier, so the record itself has to show the new
  // one.
  EXPECT_EQ(Lookup(cache, "DPI0|gnp/a")->Tier, "tb");
  cache.OnPolicyInactive(b);
  EXPECT_NE(Lookup(cache, "PPE|tb"), nullptr);  // a still counts for tb
  cache.OnPolicyInactive(a);
  EXPECT_EQ(Lookup(cache, "PPE|tb"), nullptr);

  // Taken before the second removal of a, to show that an unknown policy changes nothing but the
  // log.
  const auto table = Table(cache);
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
  // The fixed seed repeats the same steps on each run, so a failing step number can be reproduced.
  std::mt19937 rng(20261227);
  PolicyLookupsCache cache;
  cache.SetUseIDs();
  // The kind follows from the id, so an id stands for one key throughout: id 4 is always
  // NetworkPolicy p4 in ns. Activating it again is therefore an update, not a second policy.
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
    // An active policy is removed about one time in three; otherwise it is stored again with new
    // rules and a newly picked tier, which is often a move.
    if (pick(3) == 0 && active.contains(id)) {
      cache.OnPolicyInactive(active[id].key);
      active.erase(id);
    } else {
      std::vector<std::string> in, out;
      // Up to three inbound and two outbound rules; zero is included, so policies without rules in
      // a direction occur too.
      for (size_t i = pick(4); i > 0; --i) in.push_back(actions[pick(actions.size())]);
      for (size_t i = pick(3); i > 0; --i) out.push_back(actions[pick(actions.size())]);
      const std::string& kind = kinds[id % 3];
      model::PolicyKey key{.name = "p" + std::to_string(id), .kind = kind};
      if (kind == "NetworkPolicy") key.namespaceName = "ns";
      Active entry{key, Everywhere(tiers[pick(tiers.size())], in, out)};
      cache.OnPolicyActive(key, entry.policy);
      active[id] = std::move(entry);
    }

    // Built from nothing at each step, so an entry left behind fails the comparison just as a
    // missing one does.
    std::map<std::string, std::string> want = {
        {"DRI", NewRuleID("", "", "", "", 0, RuleDir::kIngress, RuleAction::kDeny).String()},
        {"DRE", NewRuleID("", "", "", "", 0, RuleDir::kEgress, RuleAction::kDeny).String()}};
    for (const auto& [_, a] : active) {
      const auto& k = a.key;
      const types::PolicyID owner{.name = k.name, .namespaceName = k.namespaceName, .kind = k.kind};
      for (auto dir : {RuleDir::kIngress, RuleDir::kEgress}) {
        const auto& list = dir == RuleDir::kIngress ? a.policy.inboundRules : a.policy.outboundRules;
        // The test on list covers a policy whose rule list is absent rather than empty.
        for (size_t i = 0; list && i < list->size(); ++i) {
          auto act = RuleActionFromText((*list)[i].action.view());
          want[rules::CalculateNFLOGPrefixStr(act, rules::RuleOwnerType::kPolicy, dir, i, owner)] =
              NewRuleID(k.kind, a.policy.tier, k.name, k.namespaceName, i, dir, act).String();
        }
        if (k.kind.starts_with("Staged")) {
          want[rules::CalculateNoMatchPolicyNFLOGPrefixStr(dir, owner)] =
              NewRuleID(k.kind, a.policy.tier, k.name, k.namespaceName, -1, dir, RuleAction::kDeny).String();
        }
        // Policies of one tier write equal values to the same keys, so the map holds them once, as
        // the cache does through its count.
        want[rules::CalculateEndOfTierDropNFLOGPrefixStr(dir, a.policy.tier)] =
            NewRuleID("", a.policy.tier, "", "", 0, dir, RuleAction::kDeny).String();
        want[rules::CalculateEndOfTierPassNFLOGPrefixStr(dir, a.policy.tier)] =
            NewRuleID("", a.policy.tier, "", "", 0, dir, RuleAction::kPass).String();
      }
    }
    // Stops at the first step that differs, since later steps would only carry the same difference
    // on.
    ASSERT_EQ(Table(cache), want) << "step " << step;
    ASSERT_EQ(cache.PoliciesGaugeValue(), static_cast<double>(active.size())) << "step " << step;
    // Every entry added while IDs are on has a number that maps back to it.
    for (const auto& [prefix, _] : want) {
      // The constructor adds these two before SetUseIDs can run, so their number stays 0.
      if (prefix == "DRI" || prefix == "DRE") continue;
      const uint64_t n = cache.GetID64FromNFLOGPrefix(NFLOGPrefixKeyFromString(prefix));
      ASSERT_NE(n, 0u) << prefix;
      ASSERT_EQ(cache.GetRuleIDFromID64(n), Lookup(cache, prefix)) << prefix;
    }
  }
}

}  // namespace
}  // namespace nerova::tovak::calc
