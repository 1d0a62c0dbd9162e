/*
 * Drives a RuleScanner directly with policies and profiles that become active, change and become
 * inactive, and checks the order and the content of its callbacks. A fixed scenario pins the exact
 * call sequence, a second test follows the policy's own fields into the parsed rules, and a
 * randomised one compares the scanner's incremental state with a recount from scratch after each
 * step. The recount uses RuleToParsedRule, so it tests the counting of sets and not the conversion
 * of a rule.
 */
#include "tovak/calc/rule_scanner.h"

#include "lib/backend/model/values.h"
#include "tovak/calc/rule_scanner_testing.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace rulescannertesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using api::numorstring::Port;
using api::numorstring::Protocol;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The selector here is the policy's own. It yields no IP set, so the sets announced in these tests
// come from the rules alone.
model::Policy PolicyWith(std::vector<model::Rule> in, std::vector<model::Rule> out = {}) {
  return model::Policy{.tier = "default", .inboundRules = std::move(in), .outboundRules = std::move(out),
                       .selector = "all()"};
}
model::Rule From(std::string sel) { return model::Rule{.action = "allow", .srcSelector = std::move(sel)}; }

// Sets are announced once before the first rules using them, shared between users, retired
// before their last user is reported inactive, and a change announces before it retires.
TEST(RuleScanner, AnnouncesBeforeUseAndRetiresBeforeInactive) {
  RuleScanner scanner;
  Recorder rec(scanner);
  // Maps set IDs to letters, so a recorded call reads "+A" for an announcement and "-A" for a
  // retirement.
  rec.names = {{Sel("a == 'x'"), "A"}, {Sel("b == 'y'"), "B"}, {Sel("c == 'z'"), "C"}};

  scanner.OnPolicyActive(PolicyKeyOf("p1"), PolicyWith({From("a == 'x'"), From("a == 'x'")}, {From("b == 'y'")}));
  Strings calls = rec.Take();
  // Must hold before the next lines, which take an iterator two places in and index the third
  // call.
  ASSERT_EQ(calls.size(), 3u);
  // Compared as a set because the order of announcements within one update is not fixed. Only
  // their place before the policy report is.
  EXPECT_THAT(std::set<std::string>(calls.begin(), calls.begin() + 2), (std::set<std::string>{"+A", "+B"}));
  EXPECT_EQ(calls[2], "policy(p1)");
  EXPECT_EQ(scanner.NumUsersOf(Sel("a == 'x'")), 1u) << "counted per user, not per rule";

  scanner.OnProfileActive(model::ProfileRulesKey{{"prof"}}, model::ProfileRules{.inboundRules = {{From("a == 'x'")}}});
  EXPECT_THAT(rec.Take(), ElementsAre("profile(prof)")) << "a shared set is announced once";
  // The users are now p1 and prof, so A has to survive until both have let go of it.
  EXPECT_EQ(scanner.NumUsersOf(Sel("a == 'x'")), 2u);

  // The selector moves from an inbound to an outbound rule: nothing to announce or retire.
  scanner.OnPolicyActive(PolicyKeyOf("p1"), PolicyWith({From("b == 'y'")}, {From("a == 'x'")}));
  EXPECT_THAT(rec.Take(), ElementsAre("policy(p1)"));

  // B is replaced by C: C is announced before B is retired.
  scanner.OnPolicyActive(PolicyKeyOf("p1"), PolicyWith({From("c == 'z'")}, {From("a == 'x'")}));
  EXPECT_THAT(rec.Take(), ElementsAre("+C", "-B", "policy(p1)"));

  scanner.OnPolicyInactive(PolicyKeyOf("p1"));
  // The policy used A and C at this point. C had no other user and is retired, while A drops from
  // two users to one.
  EXPECT_THAT(rec.Take(), ElementsAre("-C", "-policy(p1)")) << "A is still the profile's";
  scanner.OnProfileInactive(model::ProfileRulesKey{{"prof"}});
  EXPECT_THAT(rec.Take(), ElementsAre("-A", "-profile(prof)"));
  EXPECT_THAT(scanner.ActiveIPSets(), IsEmpty());
  EXPECT_THAT(rec.faults, IsEmpty());
}

// The policy's own fields travel with its parsed rules; a profile's are empty.
TEST(RuleScanner, ParsedRulesCarryPolicyFields) {
  RuleScanner scanner;
  // Keeps the whole ParsedRules of the latest report. Policies and profiles write the same field,
  // so each check has to follow its own report.
  struct Last final : RulesUpdateCallbacks {
    void OnPolicyActive(const model::PolicyKey&, const ParsedRules& r) override { rules = r; }
    void OnPolicyInactive(const model::PolicyKey&) override {}
    void OnProfileActive(const model::ProfileRulesKey&, const ParsedRules& r) override { rules = r; }
    void OnProfileInactive(const model::ProfileRulesKey&) override {}
    ParsedRules rules;
  } last;
  scanner.SetRulesUpdateCallbacks(&last);
  model::Policy policy = PolicyWith({From("a == 'x'")});
  policy.namespaceName = "prod";
  // Stray spaces, a missing space around the operator and single quotes show that the text is
  // normalised and not copied.
  policy.selector = "  app=='web' ";
  policy.doNotTrack = true;
  policy.preDNAT = true;
  policy.tier = "security";
  policy.performanceHints = std::vector<std::string>{"AssumeNeededOnEveryNode"};
  scanner.OnPolicyActive(PolicyKeyOf("p"), policy);
  EXPECT_EQ(last.rules.namespaceName, "prod");
  EXPECT_TRUE(last.rules.untracked);
  EXPECT_TRUE(last.rules.preDNAT);
  EXPECT_EQ(last.rules.tier, "security");
  EXPECT_EQ(last.rules.originalSelector, "app == \"web\"");
  EXPECT_THAT(last.rules.performanceHints, ElementsAre("AssumeNeededOnEveryNode"));
  ASSERT_EQ(last.rules.inboundRules.size(), 1u);
  EXPECT_THAT(last.rules.outboundRules, IsEmpty());

  // An unparsable policy selector is kept as text and causes no panic, unlike an unparsable
  // selector inside a rule.
  policy.selector = " not a selector(";
  scanner.OnPolicyActive(PolicyKeyOf("p"), policy);
  EXPECT_EQ(last.rules.originalSelector, "not a selector(") << "trimmed when it does not parse";

  scanner.OnProfileActive(model::ProfileRulesKey{{"prof"}}, model::ProfileRules{.outboundRules = {{From("b == 'y'")}}});
  // Compares the complete value, so a namespace, tier, flag, selector or hint set for a profile
  // would fail the test.
  EXPECT_EQ(last.rules, (ParsedRules{.outboundRules = {RuleToParsedRule(From("b == 'y'")).rule}}));
}

// Random histories of policies and profiles going active, changing and going inactive: after
// every step the active sets, and the announcements replayed, are the union of the sets the
// active users' rules need, each counted once per user that needs it.
TEST(RuleScanner, IncrementalEqualsRecomputed) {
  // The pools are small on purpose of overlap: seven users drawing from five selectors and two
  // port names often share a set, which exercises the counts above one.
  const Strings selectors = {"a == 'x'", "b == 'y'", "has(c)", "all()", "a == 'x' && b == 'y'"};
  const Strings portNames = {"http", "dns"};
  // Covers no protocol, one given by name and one by number (17 is UDP), since the protocol is
  // part of a named-port set's ID.
  const std::vector<std::optional<Protocol>> protocols = {std::nullopt, Protocol::FromName("TCP"),
                                                          Protocol::FromNumber(17)};
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Returns 0 to n-1, so n must not be zero. The generator is seeded per run, which makes a
    // failing seed repeatable.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // One draw in three gives an empty string, meaning that the rule has no such selector.
    auto maybeSel = [&]() { return pick(3) == 0 ? std::string() : selectors[pick(selectors.size())]; };
    auto randomRule = [&]() {
      model::Rule r{.action = "allow", .srcSelector = maybeSel(), .dstSelector = maybeSel()};
      if (pick(2) == 0) {
        r.notSrcSelector = maybeSel();
      }
      r.protocol = protocols[pick(protocols.size())];
      std::vector<Port> ports;
      if (pick(2) == 0) {
        ports.push_back(Named(portNames[pick(portNames.size())]));
      }
      // Port 80 may join a named port or stand alone. In dstPorts, a named port alone drops the
      // destination selector's set, and adding 80 brings it back.
      if (pick(3) == 0) {
        ports.push_back(Port::Single(80));
      }
      if (!ports.empty()) {
        (pick(2) == 0 ? r.dstPorts : r.notSrcPorts) = ports;
      }
      if (pick(5) == 0) {
        r.dstService = "svc" + std::to_string(pick(2));
        r.dstServiceNamespace = "ns";
      }
      if (pick(5) == 0) {
        r.srcService = "svc" + std::to_string(pick(2));
        r.srcServiceNamespace = "ns";
      }
      return r;
    };
    auto randomRules = [&]() {
      // Between zero and three rules. With none, the user is active but needs no sets, so its
      // earlier ones must be retired.
      std::vector<model::Rule> rules(pick(4));
      for (model::Rule& r : rules) {
        r = randomRule();
      }
      return rules;
    };

    RuleScanner scanner;
    Recorder rec(scanner);
    std::vector<RulesID> users;
    for (int i = 0; i < 4; ++i) {
      users.emplace_back(PolicyKeyOf("p" + std::to_string(i)));
    }
    for (int i = 0; i < 3; ++i) {
      users.emplace_back(model::ProfileRulesKey{{"prof" + std::to_string(i)}});
    }
    // The active users and their rules (inbound then outbound).
    absl::flat_hash_map<RulesID, std::vector<model::Rule>> active;
    for (int step = 0; step < 200; ++step) {
      const RulesID& user = users[pick(users.size())];
      const bool isPolicy = std::holds_alternative<model::PolicyKey>(user);
      // One step in four deactivates a user, who may not be active at all. The scanner must then
      // change nothing and report no fault.
      if (pick(4) == 0) {
        if (isPolicy) {
          scanner.OnPolicyInactive(std::get<model::PolicyKey>(user));
        } else {
          scanner.OnProfileInactive(std::get<model::ProfileRulesKey>(user));
        }
        active.erase(user);
      } else {
        // The user may already be active, in which case these rules replace its old ones and only
        // the difference in sets may be announced or retired.
        std::vector<model::Rule> in = randomRules();
        std::vector<model::Rule> out = randomRules();
        if (isPolicy) {
          scanner.OnPolicyActive(std::get<model::PolicyKey>(user), PolicyWith(in, out));
        } else {
          scanner.OnProfileActive(std::get<model::ProfileRulesKey>(user),
                                  model::ProfileRules{.inboundRules = in, .outboundRules = out});
        }
        // Direction does not affect which sets a user needs, so one joined list is enough. The
        // scanner was given copies, so in can be extended and moved from.
        in.insert(in.end(), out.begin(), out.end());
        active[user] = std::move(in);
      }

      std::map<std::string, size_t> want;  // set ID -> number of users
      for (const auto& [id, rules] : active) {
        // A set drops repeats within one user, so two rules sharing a selector add one to the
        // count and not two.
        std::set<std::string> uids;
        for (const model::Rule& r : rules) {
          for (const IPSetData& s : RuleToParsedRule(r).ipSets) {
            uids.insert(s.UniqueID());
          }
        }
        for (const std::string& uid : uids) {
          ++want[uid];
        }
      }
      // Holding counts by ID makes one comparison catch a leftover set, a lost set and a wrong
      // number of users.
      std::map<std::string, size_t> got;
      for (const auto& [uid, set] : scanner.ActiveIPSets()) {
        EXPECT_EQ(set.UniqueID(), uid);
        got[uid] = scanner.NumUsersOf(uid);
      }
      ASSERT_EQ(got, want) << "step " << step;
      // Checks the callbacks apart from the scanner's own maps: what the recorder still holds as
      // announced must be exactly the wanted IDs. The test stops at the first wrong step, since
      // later steps build on it.
      ASSERT_EQ(std::set<std::string>(rec.announced.begin(), rec.announced.end()),
                [&] {
                  std::set<std::string> keys;
                  for (const auto& [uid, n] : want) {
                    keys.insert(uid);
                  }
                  return keys;
                }())
          << "step " << step;
      ASSERT_THAT(rec.faults, IsEmpty()) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace nerova::tovak::calc
