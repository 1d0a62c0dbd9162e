/*
 * Checks the order in which the sorter yields tiers and policies, the change flag it returns, and
 * the metadata taken from a policy. Small builders make keys, records and updates, and Render
 * turns a sorter's whole state into one line of text, so a single string comparison covers order,
 * validity and contents. The table test replays short update lists with known results. The random
 * test keeps its own maps of the final state beside the sorter and compares the sorter with an
 * independent sort of those maps.
 */
#include "tovak/calc/policy_sorter.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/std/errors/panic.h"
#include "tests/support/calc/updates.h"
#include "tests/support/log_capture.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
using backend::api::Update;
using tests::calc::Deletion;
using tests::calc::Put;
using Strings = std::vector<std::string>;

model::PolicyKey Key(std::string name, std::string ns = "", std::string kind = "GlobalNetworkPolicy") {
  return model::PolicyKey{.name = std::move(name), .namespaceName = std::move(ns), .kind = std::move(kind)};
}

// An empty types list leaves the policy's types unset, so the "no types" case below exercises the
// absent list, not one that is present but empty.
model::Policy Pol(std::string tier, std::optional<double> order, Strings types = {}) {
  model::Policy p;
  p.tier = std::move(tier);
  p.order = order;
  p.selector = "all()";
  if (!types.empty()) {
    p.types = std::move(types);
  }
  return p;
}

model::Tier Tier(std::optional<double> order, std::string action = "Deny") {
  return model::Tier{.order = order, .defaultAction = std::move(action)};
}

Update TierUpdate(std::string name, std::optional<double> order, std::string action = "Deny") {
  return Put(model::TierKey{.name = std::move(name)}, Tier(order, std::move(action)));
}
Update TierDeletion(std::string name) { return Deletion(model::TierKey{.name = std::move(name)}); }
Update PolicyUpdate(model::PolicyKey key, std::string tier, std::optional<double> order) {
  return Put(std::move(key), Pol(std::move(tier), order));
}

// "<tier>(<v|x>,<order|->,<action>)[<policy> ...]" for each tier in Sorted() order, the policy
// as PolKV::String.
std::string Render(PolicySorter& sorter) {
  std::string out;
  // Sorted() refills each tier's ordered list, so the text shows the state at the moment of the
  // call. This is also why the sorter is taken by non-const reference.
  for (const TierInfo* tier : sorter.Sorted()) {
    std::string pols;
    for (const PolKV& p : tier->OrderedPolicies()) {
      pols += (pols.empty() ? "" : " ") + p.String();
    }
    // A missing order prints as "-". A tier known only through its policies has no action either
    // and reads "orphan(x,-,)".
    out += fmt::format("{}{}({},{},{})[{}]", out.empty() ? "" : " ", tier->Name(), tier->Valid() ? "v" : "x",
                       tier->Order() ? stdx::gofmt::FormatG(*tier->Order()) : "-", tier->DefaultAction(), pols);
  }
  return out;
}

struct Row {
  const char* name;
  std::vector<Update> updates;
  std::string sorted;
  // What OnUpdate returned for the last update alone; the results of earlier ones are not checked.
  bool lastDirty;
};

// The enforcement order of tiers and of policies within a tier, step by step.
TEST(PolicySorter, OrderingCases) {
  // The tie-break row follows from the bytes of "<name>/<namespace>/<kind>": "ab-x//K" precedes
  // "ab//K" because '-' is smaller than '/', and "p//NetworkPolicy" precedes "p/ns/NetworkPolicy"
  // because '/' is smaller than 'n'. The rendered text puts the kind first, so it does not look
  // sorted by itself.
  const Row rows[] = {
      {"tier order: ordered, unordered, named only by a policy",
       {TierUpdate("b200", 200), TierUpdate("none", std::nullopt), TierUpdate("a100", 100),
        PolicyUpdate(Key("p"), "orphan", 1)},
       "a100(v,100,Deny)[] b200(v,200,Deny)[] none(v,-,Deny)[] orphan(x,-,)[GlobalNetworkPolicy/p(1)]", true},
      {"equal tier orders by name", {TierUpdate("z", 5), TierUpdate("m", 5), TierUpdate("a", 5)},
       "a(v,5,Deny)[] m(v,5,Deny)[] z(v,5,Deny)[]", true},
      {"policy orders 10, none, 5",
       {TierUpdate("t", 1), PolicyUpdate(Key("ten"), "t", 10), PolicyUpdate(Key("none"), "t", std::nullopt),
        PolicyUpdate(Key("five"), "t", 5)},
       "t(v,1,Deny)[GlobalNetworkPolicy/five(5) GlobalNetworkPolicy/ten(10) GlobalNetworkPolicy/none(default)]", true},
      {"equal orders: no namespace before a namespace, '-' before '/'",
       {TierUpdate("t", 1), PolicyUpdate(Key("p", "ns", "NetworkPolicy"), "t", 1),
        PolicyUpdate(Key("p", "", "NetworkPolicy"), "t", 1), PolicyUpdate(Key("ab", "", "K"), "t", 1),
        PolicyUpdate(Key("ab-x", "", "K"), "t", 1)},
       "t(v,1,Deny)[K/ab-x(1) K/ab(1) NetworkPolicy/p(1) NetworkPolicy/ns/p(1)]", true},
      {"order in the shortest form, exponent from a million",
       {PolicyUpdate(Key("big"), "t", 1e6), PolicyUpdate(Key("small"), "t", 0.5)},
       "t(x,-,)[GlobalNetworkPolicy/small(0.5) GlobalNetworkPolicy/big(1e+06)]", true},
      {"policy without a tier lands in default", {Put(Key("p"), Pol("", 3))},
       "default(x,-,)[GlobalNetworkPolicy/p(3)]", true},
      {"tier resource after its policy: becomes valid and moves",
       {PolicyUpdate(Key("p"), "late", 1), TierUpdate("early", 9), TierUpdate("late", 5, "Pass")},
       "late(v,5,Pass)[GlobalNetworkPolicy/p(1)] early(v,9,Deny)[]", true},
      {"tier deleted while it holds policies: kept last, not valid, default action kept",
       {TierUpdate("a", 1, "Pass"), TierUpdate("b", 2), PolicyUpdate(Key("p"), "a", 1), TierDeletion("a")},
       "b(v,2,Deny)[] a(x,-,Pass)[GlobalNetworkPolicy/p(1)]", true},
      {"empty tier deleted", {TierUpdate("a", 1), TierUpdate("b", 2), TierDeletion("a")}, "b(v,2,Deny)[]", true},
      {"unknown tier deleted", {TierUpdate("b", 2), TierDeletion("a")}, "b(v,2,Deny)[]", false},
      {"policy moved: the emptied invalid tier goes",
       {TierUpdate("b", 2), PolicyUpdate(Key("p"), "a", 1), PolicyUpdate(Key("p"), "b", 1)},
       "b(v,2,Deny)[GlobalNetworkPolicy/p(1)]", true},
      {"unchanged policy re-sent", {TierUpdate("t", 1), PolicyUpdate(Key("p"), "t", 1), PolicyUpdate(Key("p"), "t", 1)},
       "t(v,1,Deny)[GlobalNetworkPolicy/p(1)]", false},
      {"policy order changed", {TierUpdate("t", 1), PolicyUpdate(Key("p"), "t", 1), PolicyUpdate(Key("p"), "t", 2)},
       "t(v,1,Deny)[GlobalNetworkPolicy/p(2)]", true},
      {"policy removed from a policy-only tier", {PolicyUpdate(Key("p"), "a", 1), Deletion(Key("p"))}, "", true},
      {"policy never held removed", {TierUpdate("t", 1), Deletion(Key("p"))}, "t(v,1,Deny)[]", false},
      {"tier re-sent without orders and with its action", {TierUpdate("t", std::nullopt), TierUpdate("t", std::nullopt)},
       "t(v,-,Deny)[]", false},
      {"other keys change nothing", {TierUpdate("t", 1), Put(model::ProfileRulesKey{}, model::ProfileRules{})},
       "t(v,1,Deny)[]", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty sorter, so rows do not depend on one another.
    PolicySorter sorter;
    bool dirty = false;
    for (const Update& u : row.updates) {
      // Overwritten on every pass, which leaves the result of the last update.
      dirty = sorter.OnUpdate(u);
    }
    EXPECT_EQ(Render(sorter), row.sorted);
    EXPECT_EQ(dirty, row.lastDirty);
  }
}

// The metadata of a policy: flags, directions from its types in any letter case, the tier.
TEST(PolicySorter, ExtractPolicyMetadata) {
  struct Case {
    Strings types;
    uint8_t directions;
  };
  // The last case has types but no known one, so it ends with no direction at all, unlike the
  // empty list, which means both.
  const Case cases[] = {{{"INGRESS"}, PolicyMetadata::kIngress},
                        {{"Egress", "ingress"}, PolicyMetadata::kIngress | PolicyMetadata::kEgress},
                        {{}, PolicyMetadata::kIngress | PolicyMetadata::kEgress},
                        {{"sideways", "up"}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.types));
    // The whole flags value can be compared with the directions because Pol sets none of the three
    // other flags.
    EXPECT_EQ(ExtractPolicyMetadata(Pol("t", 1, c.types)).flags, c.directions);
  }
  model::Policy p = Pol("", std::nullopt);
  p.doNotTrack = p.preDNAT = p.applyOnForward = true;
  // Created before the extraction below so that its warning is captured.
  tests::LogCapture logs;
  PolicyMetadata md = ExtractPolicyMetadata(p);
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Policy has no tier assigned"));
  EXPECT_EQ(md.tier, "default");
  EXPECT_EQ(md.order, std::numeric_limits<double>::infinity());
  // All five flags are set, one bit each: two directions from the absent types plus the three set
  // above, and 2^5 - 1 = 31.
  EXPECT_EQ(md.flags, 31);
  EXPECT_TRUE(md.DoNotTrack() && md.PreDNAT() && md.ApplyOnForward());
  EXPECT_TRUE(MetadataEquals(nullptr, nullptr));
  EXPECT_FALSE(MetadataEquals(&md, nullptr));

  PolicySorter sorter;
  // The three policies share tier "default" and an infinite order, so only their keys rank them:
  // pf, t, u, whatever the order of insertion. No tier resource is ever sent, so the tier exists
  // through its policies alone.
  sorter.UpdatePolicy(Key("u"), md);
  // With untracked cleared, pre-DNAT becomes the visible mark: "u" above prints as "uf", this one
  // as "pf".
  p.doNotTrack = false;
  sorter.UpdatePolicy(Key("pf"), ExtractPolicyMetadata(p));
  p.preDNAT = p.applyOnForward = false;
  sorter.UpdatePolicy(Key("t"), ExtractPolicyMetadata(p));
  std::vector<TierInfo*> sorted = sorter.Sorted();
  // Stops the test here on a mismatch, since the lines below index the first tier.
  ASSERT_EQ(sorted.size(), 1u);
  EXPECT_EQ(sorted[0]->String(), "default -> [pf(pf) t(t) u(uf)]");
  const PolKV nil{.key = Key("x", "ns", "NetworkPolicy"), .value = nullptr};
  EXPECT_EQ(nil.String(), "NetworkPolicy/ns/x(nil policy)");
  // A default PolKV has no metadata, and without it a policy governs nothing.
  EXPECT_FALSE(PolKV{}.GovernsIngress());
  // Entry 0 is "pf", whose types were never set, so it governs both directions.
  EXPECT_TRUE(sorted[0]->OrderedPolicies()[0].GovernsEgress());

  // Removing a policy no tier holds warns.
  EXPECT_FALSE(sorter.UpdatePolicy(Key("never"), std::nullopt));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Failed to find tier for policy during policy sorter update."));
  EXPECT_TRUE(sorter.HasPolicy(Key("t")));
  EXPECT_FALSE(sorter.HasPolicy(Key("never")));
  EXPECT_THROW(sorter.OnUpdate(Put(model::TierKey{.name = "t"}, model::ProfileRules{})), Panic);
}

// After random tier and policy updates (moves between tiers, tiers that come and go, policies
// without a tier), Sorted() equals that of a fresh sorter fed the final state in a shuffled
// order, and a plain sort of the final state by the formatted comparison.
TEST(PolicySorter, IncrementalEqualsFreshAndPlainSort) {
  platform::log::Level saved = platform::log::GetLevel();
  // Policies without a tier and removals of policies not held both log a warning, and the random
  // steps below produce many of each.
  platform::log::SetLevel(platform::log::Level::kError);
  // "default" is in the list so that policies naming it meet those that land there for lack of a
  // tier.
  const Strings tierNames = {"t1", "t2", "t3", "t4", "default"};
  // The pools are small on purpose: 5 names, 3 namespaces and 2 kinds give 30 keys, so 400 steps
  // keep hitting the same policies and cause moves, changes and removals. Names such as "ab" and
  // "ab-x" differ just where the separator is compared.
  const Strings names = {"a", "ab", "ab-x", "b", "p"};
  const Strings namespaces = {"", "ns", "ns-2"};
  const std::vector<std::optional<double>> orders = {std::nullopt, 1, 2, 2.5, 100, 1e7};
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    PolicySorter sorter;
    std::map<std::string, model::Tier> tiers;
    std::map<std::tuple<std::string, std::string, std::string>, model::Policy> policies;
    for (int step = 0; step < 400; ++step) {
      const std::string tier = tierNames[pick(tierNames.size())];
      model::PolicyKey key = Key(names[pick(names.size())], namespaces[pick(namespaces.size())],
                                 pick(2) ? "NetworkPolicy" : "GlobalNetworkPolicy");
      // Values 3 and 4 both reach the default branch, so about two steps in five put a policy and
      // one in five removes one; the set of policies does not drain away.
      switch (pick(5)) {
        case 0: {
          model::Tier t = Tier(orders[pick(orders.size())], pick(2) ? "Deny" : "Pass");
          sorter.OnUpdate(Put(model::TierKey{.name = tier}, t));
          // The map mirrors what the sorter was just told, and a later step for the same name
          // overwrites it, so only the final state remains.
          tiers[tier] = t;
          break;
        }
        case 1:
          sorter.OnUpdate(TierDeletion(tier));
          tiers.erase(tier);
          break;
        case 2:
          sorter.OnUpdate(Deletion(key));
          // The tuple stands in for the policy key and must use the same field order as the
          // lookups further down.
          policies.erase({key.name, key.namespaceName, key.kind});
          break;
        default: {
          // About one policy in six names no tier and is expected under "default".
          model::Policy p = Pol(pick(6) == 0 ? "" : tier, orders[pick(orders.size())]);
          sorter.OnUpdate(Put(key, p));
          policies[{key.name, key.namespaceName, key.kind}] = p;
          break;
        }
      }
    }
    PolicySorter fresh;
    std::vector<Update> finalState;
    for (const auto& [name, tier] : tiers) {
      finalState.push_back(Put(model::TierKey{.name = name}, tier));
    }
    for (const auto& [key, policy] : policies) {
      finalState.push_back(Put(Key(std::get<0>(key), std::get<1>(key), std::get<2>(key)), policy));
    }
    // Mixes tiers and policies, so some policies arrive before the resource of their tier and the
    // fresh sorter has to turn those tiers valid later.
    std::shuffle(finalState.begin(), finalState.end(), rng);
    for (const Update& u : finalState) {
      fresh.OnUpdate(u);
    }

    // The plain sort: tiers by (not valid, no order, order, name); policies by (order, text).
    struct PlainTier {
      std::string name;
      bool valid;
      std::optional<double> order;
      std::string action;
      std::vector<std::pair<double, std::string>> policies;  // order, "<name>/<ns>/<kind>"
      Strings rendered;
    };
    std::map<std::string, PlainTier> plain;
    for (const auto& [name, tier] : tiers) {
      plain[name] = PlainTier{name, true, tier.order, tier.defaultAction, {}, {}};
    }
    for (const auto& [key, policy] : policies) {
      const std::string tierName = policy.tier.empty() ? "default" : policy.tier;
      // Leaves a tier that has a resource untouched. Only a tier named by policies alone is
      // created here, not valid, without an order and with an empty action.
      auto [it, added] = plain.try_emplace(tierName, PlainTier{tierName, false, std::nullopt, "", {}, {}});
      const double order = policy.order.value_or(std::numeric_limits<double>::infinity());
      // A pair compares by order first and then by text, the same rule as PolKVLess but on the
      // text actually built.
      it->second.policies.emplace_back(order, fmt::format("{}/{}/{}", std::get<0>(key), std::get<1>(key), std::get<2>(key)));
    }
    std::vector<PlainTier> plainTiers;
    for (auto& [name, tier] : plain) {
      // Sorted before the copy on the next line, which carries the ordered list into plainTiers.
      std::sort(tier.policies.begin(), tier.policies.end());
      plainTiers.push_back(tier);
    }
    std::sort(plainTiers.begin(), plainTiers.end(), [](const PlainTier& a, const PlainTier& b) {
      // The tests are negated because false sorts before true. A valid tier of order 1 gives
      // (false, false, 1, name), a valid one without an order (false, true, 0, name) and one
      // without a resource (true, true, 0, name), in that sequence. The 0 only ever meets another
      // 0, as the flag before it has already separated tiers with an order from those without.
      return std::make_tuple(!a.valid, !a.order.has_value(), a.order.value_or(0), a.name) <
             std::make_tuple(!b.valid, !b.order.has_value(), b.order.value_or(0), b.name);
    });
    std::string want;
    for (const PlainTier& t : plainTiers) {
      std::string pols;
      for (const auto& [order, text] : t.policies) {
        pols += (pols.empty() ? "" : " ") + text;
      }
      want += fmt::format("{}{}({},{},{})[{}]", want.empty() ? "" : " ", t.name, t.valid ? "v" : "x",
                          t.order ? stdx::gofmt::FormatG(*t.order) : "-", t.action, pols);
    }
    // Prints policies as "<name>/<namespace>/<kind>" to match the plain sort's text. Their orders
    // are left out, so a wrong order shows only through the position it causes.
    auto flat = [](PolicySorter& s) {
      std::string out;
      for (const TierInfo* t : s.Sorted()) {
        std::string pols;
        for (const PolKV& p : t->OrderedPolicies()) {
          pols += fmt::format("{}{}/{}/{}", pols.empty() ? "" : " ", p.key.name, p.key.namespaceName, p.key.kind);
        }
        out += fmt::format("{}{}({},{},{})[{}]", out.empty() ? "" : " ", t->Name(), t->Valid() ? "v" : "x",
                           t->Order() ? stdx::gofmt::FormatG(*t->Order()) : "-", t->Valid() ? t->DefaultAction() : "",
                           pols);
      }
      return out;
    };
    // A tier that lost its resource keeps the default action it had, which a fresh sorter
    // cannot know: only valid tiers' actions are compared.
    EXPECT_EQ(flat(sorter), want);
    // Both sorters are held against the same text, which also proves them equal to each other.
    EXPECT_EQ(flat(fresh), want);
  }
  // The level is shared by the whole process, so tests that run later would otherwise lose their
  // warnings.
  platform::log::SetLevel(saved);
}

}  // namespace
}  // namespace nerova::tovak::calc
