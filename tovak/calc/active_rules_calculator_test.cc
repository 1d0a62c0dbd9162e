#include "tovak/calc/active_rules_calculator.h"

#include "lib/backend/model/policy.h"
#include "lib/backend/model/values.h"
#include "lib/std/errors/panic.h"
#include "tests/support/calc/graph.h"
#include "tests/support/calc/recorders.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/active_rules_calculator_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace log = platform::log;
using backend::api::SyncStatus;
using tests::calc::ArcGraph;
using tests::calc::Deletion;
using tests::calc::Put;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;
using testing::AllowAll;
using testing::Endpoint;
using testing::Pol;
using testing::Policy;
using testing::Rules;
using testing::Wep;

// The scanner hears of a policy becoming active before any listener hears of its first match,
// and of its deactivation before the listeners hear of the last match stopping; listeners are
// told in registration order; other hosts' endpoints are never seen.
TEST(ActiveRulesCalculator, ActiveBeforeFirstMatchInactiveBeforeLastStop) {
  ArcGraph g("node-a");
  g.Send(Put(Pol("web"), Policy("app == 'web'")));
  EXPECT_THAT(g.log.Take(), IsEmpty());
  g.Send(Put(Wep("remote", "node-b"), Endpoint({{"app", "web"}})));
  EXPECT_THAT(g.log.Take(), IsEmpty());
  g.Send(Put(Wep("w1"), Endpoint({{"app", "web"}})));
  EXPECT_THAT(g.log.Take(), ElementsAre("scanner.OnPolicyActive(web)", "first.OnPolicyMatch(web, ns/w1/eth0)",
                                        "second.OnPolicyMatch(web, ns/w1/eth0)"));
  g.Send(Put(Wep("w2"), Endpoint({{"app", "web"}})));
  EXPECT_THAT(g.log.Take(), ElementsAre("first.OnPolicyMatch(web, ns/w2/eth0)", "second.OnPolicyMatch(web, ns/w2/eth0)"));
  g.Send(Deletion(Wep("w1")));
  EXPECT_THAT(g.log.Take(),
              ElementsAre("first.OnPolicyMatchStopped(web, ns/w1/eth0)", "second.OnPolicyMatchStopped(web, ns/w1/eth0)"));
  g.Send(Put(Wep("w2"), Endpoint({{"app", "db"}})));
  EXPECT_THAT(g.log.Take(), ElementsAre("scanner.OnPolicyInactive(web)", "first.OnPolicyMatchStopped(web, ns/w2/eth0)",
                                        "second.OnPolicyMatchStopped(web, ns/w2/eth0)"));
  EXPECT_FALSE(g.arc.PolicyActive(Pol("web")));

  // Deleting a policy that still matches ends each match, the scanner first on the last one.
  g.Send(Put(Wep("w3"), Endpoint({{"app", "web"}})));
  g.log.Take();
  g.Send(Deletion(Pol("web")));
  EXPECT_THAT(g.log.Take(), ElementsAre("scanner.OnPolicyInactive(web)", "first.OnPolicyMatchStopped(web, ns/w3/eth0)",
                                        "second.OnPolicyMatchStopped(web, ns/w3/eth0)"));
  EXPECT_THAT(g.first.Faults(), IsEmpty());
}

// Identical re-sends of a policy, profile rules or an endpoint call nothing; an active policy
// with new rules is sent again; a changed selector reports only the matches that change.
TEST(ActiveRulesCalculator, ResendsAndChanges) {
  ArcGraph g("node-a");
  g.Send({Put(Pol("p"), Policy("app == 'web'")), Put(Rules("kns.a"), AllowAll()),
          Put(Wep("w1"), Endpoint({{"app", "web"}}, {"kns.a"})), Put(Wep("w2"), Endpoint({{"app", "db"}}))});
  g.log.Take();
  const int before = g.scanner.NumCalls();
  g.Send({Put(Pol("p"), Policy("app == 'web'")), Put(Rules("kns.a"), AllowAll()),
          Put(Wep("w1"), Endpoint({{"app", "web"}}, {"kns.a"}))});
  EXPECT_THAT(g.log.Take(), IsEmpty());
  EXPECT_EQ(g.scanner.NumCalls(), before);

  g.Send(Put(Pol("p"), Policy("app == 'web'", false, "deny")));
  EXPECT_THAT(g.log.Take(), ElementsAre("scanner.OnPolicyActive(p)"));
  EXPECT_EQ(g.scanner.Policies().at(Pol("p"))->inboundRules->at(0).action, "deny");

  g.Send(Put(Pol("p"), Policy("has(app)", false, "deny")));
  EXPECT_THAT(g.log.Take(), ElementsAre("first.OnPolicyMatch(p, ns/w2/eth0)", "second.OnPolicyMatch(p, ns/w2/eth0)",
                                        "scanner.OnPolicyActive(p)"));
  g.Send(Put(Pol("p"), Policy("app == 'db'", false, "deny")));
  EXPECT_THAT(g.log.Take(), ElementsAre("first.OnPolicyMatchStopped(p, ns/w1/eth0)",
                                        "second.OnPolicyMatchStopped(p, ns/w1/eth0)", "scanner.OnPolicyActive(p)"));
  EXPECT_TRUE(g.arc.PolicyActive(Pol("p")));
}

// A policy with the hint "AssumeNeededOnEveryNode" is active without a local endpoint and no
// listener hears of it; losing the hint while its selector matches keeps it active without an
// inactive report; losing it while nothing matches makes it inactive.
TEST(ActiveRulesCalculator, ForceProgrammedPolicies) {
  ArcGraph g("node-a");
  g.Send(Put(Pol("f"), Policy("app == 'web'", true)));
  // Active through the hint, then sent again as an active policy with its new value.
  EXPECT_THAT(g.log.Take(), ElementsAre("scanner.OnPolicyActive(f)", "scanner.OnPolicyActive(f)"));
  g.Send(Put(Wep("w1"), Endpoint({{"app", "web"}})));
  EXPECT_THAT(g.log.Take(), ElementsAre("first.OnPolicyMatch(f, ns/w1/eth0)", "second.OnPolicyMatch(f, ns/w1/eth0)"));
  g.Send(Put(Pol("f"), Policy("app == 'web'", false)));
  EXPECT_THAT(g.log.Take(), ElementsAre("scanner.OnPolicyActive(f)"));
  g.Send(Put(Pol("f"), Policy("app == 'none'", true)));
  EXPECT_THAT(g.log.Take(), ElementsAre("first.OnPolicyMatchStopped(f, ns/w1/eth0)",
                                        "second.OnPolicyMatchStopped(f, ns/w1/eth0)", "scanner.OnPolicyActive(f)"));
  g.Send(Put(Pol("f"), Policy("app == 'none'", false)));
  EXPECT_THAT(g.log.Take(), ElementsAre("scanner.OnPolicyInactive(f)"));
  g.Send(Put(Pol("g"), Policy("app == 'none'", true)));
  g.log.Take();
  g.Send(Deletion(Pol("g")));
  EXPECT_THAT(g.log.Take(), ElementsAre("scanner.OnPolicyInactive(g)"));
}

// Before the first in-sync status an active profile without rules gets the default drop rules
// quietly; rules arriving replace them; the in-sync status warns once for each profile still
// missing; later missing profiles are logged at info level.
TEST(ActiveRulesCalculator, DefaultDropRulesAndTheInSyncWarning) {
  tests::LogCapture logs;
  ArcGraph g("node-a");
  g.Status(SyncStatus::kResync);
  g.Send(Put(Wep("w1"), Endpoint({}, {"missing", "late"})));
  EXPECT_EQ(*g.scanner.Profiles().at("missing"), DefaultDropProfileRules());
  EXPECT_EQ(*g.scanner.Profiles().at("late"), DefaultDropProfileRules());
  EXPECT_EQ(DefaultDropProfileRules().inboundRules->size(), 1u);
  EXPECT_EQ(DefaultDropProfileRules().inboundRules->at(0), model::Rule{.action = "deny"});
  EXPECT_EQ(DefaultDropProfileRules().outboundRules->at(0), model::Rule{.action = "deny"});
  g.Send(Put(Rules("late"), AllowAll()));
  EXPECT_EQ(*g.scanner.Profiles().at("late"), AllowAll());
  g.log.Take();

  const std::string warning =
      "End of resync: local endpoints refer to missing or invalid profile, profile's rules replaced with drop rules.";
  g.Status(SyncStatus::kInSync);
  g.Status(SyncStatus::kInSync);
  EXPECT_THAT(g.log.Take(), IsEmpty()) << "nothing is sent at in-sync";
  auto warnings = logs.LinesAt(log::Level::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, warning);
  EXPECT_EQ(warnings[0].fields, "profileID=\"missing\" ");

  g.Send(Put(Wep("w2"), Endpoint({}, {"gone"})));
  EXPECT_EQ(*g.scanner.Profiles().at("gone"), DefaultDropProfileRules());
  EXPECT_TRUE(logs.Logged(log::Level::kInfo,
                          "One or more endpoints uses a profile that doesn't exist; generating default-drop profile. "
                          "(This can happen transiently when a Kubernetes namespace is deleted.)"));
  // Deleting the rules of an active profile sends the drop rules.
  g.Send(Deletion(Rules("late")));
  EXPECT_EQ(*g.scanner.Profiles().at("late"), DefaultDropProfileRules());
  EXPECT_EQ(logs.LinesAt(log::Level::kWarning).size(), 1u);
}

// An endpoint going from [a, b] to [b, c] activates c and deactivates a, leaving b alone; a
// profile another endpoint still names stays; deleting the endpoint releases its profiles.
TEST(ActiveRulesCalculator, ProfileListChanges) {
  ArcGraph g("node-a");
  g.Send({Put(Rules("a"), AllowAll()), Put(Rules("b"), AllowAll()), Put(Rules("c"), AllowAll()),
          Put(Wep("w1"), Endpoint({}, {"a", "b"}))});
  EXPECT_THAT(g.log.Take(), ::testing::UnorderedElementsAre("scanner.OnProfileActive(a)", "scanner.OnProfileActive(b)"));
  g.Send(Put(Wep("w1"), Endpoint({}, {"b", "c"})));
  EXPECT_THAT(g.log.Take(), ElementsAre("scanner.OnProfileActive(c)", "scanner.OnProfileInactive(a)"));
  g.Send(Put(Wep("w2"), Endpoint({}, {"c", "c"})));
  EXPECT_THAT(g.log.Take(), IsEmpty());
  g.Send(Deletion(Wep("w1")));
  EXPECT_THAT(g.log.Take(), ElementsAre("scanner.OnProfileInactive(b)"));
  EXPECT_TRUE(g.arc.ProfileActive("c"));
  g.Send(Deletion(Wep("w2")));
  EXPECT_THAT(g.log.Take(), ElementsAre("scanner.OnProfileInactive(c)"));
  EXPECT_EQ(g.arc.NumActiveProfiles(), 0u);
}

// One selector text registered by two listeners is two registrations: both are told of every
// match, and ending one registration tells only its listener.
TEST(ActiveRulesCalculator, ComputedSelectorsPerListener) {
  ArcGraph g("node-a");
  tests::calc::RecordingComputedSelectorListener lm(&g.log, "lm");
  tests::calc::RecordingComputedSelectorListener istio(&g.log, "istio");
  g.Send(Put(Wep("w1"), Endpoint({{"vm", "x"}})));
  g.arc.AddExtraComputedSelector("vm == 'x'", &lm);
  g.arc.AddExtraComputedSelector("vm == 'x'", &istio);
  EXPECT_THAT(g.log.Take(), ElementsAre("lm.OnComputedSelectorMatch(vm == 'x', ns/w1/eth0)",
                                        "istio.OnComputedSelectorMatch(vm == 'x', ns/w1/eth0)"));
  g.Send(Put(Wep("w2"), Endpoint({{"vm", "x"}})));
  EXPECT_THAT(g.log.Take(), ::testing::UnorderedElementsAre("lm.OnComputedSelectorMatch(vm == 'x', ns/w2/eth0)",
                                                            "istio.OnComputedSelectorMatch(vm == 'x', ns/w2/eth0)"));
  g.arc.RemoveExtraComputedSelector("vm == 'x'", &lm);
  EXPECT_THAT(g.log.Take(), ::testing::UnorderedElementsAre("lm.OnComputedSelectorMatchStopped(vm == 'x', ns/w1/eth0)",
                                                            "lm.OnComputedSelectorMatchStopped(vm == 'x', ns/w2/eth0)"));
  g.Send(Deletion(Wep("w1")));
  EXPECT_THAT(g.log.Take(), ElementsAre("istio.OnComputedSelectorMatchStopped(vm == 'x', ns/w1/eth0)"));
  EXPECT_FALSE(g.arc.PolicyActive(Pol("vm == 'x'")));
  EXPECT_THAT(g.scanner.Policies(), IsEmpty()) << "computed selectors activate no policy";
  EXPECT_THAT(lm.Faults(), IsEmpty());
  EXPECT_THAT(istio.Faults(), IsEmpty());
}

// The counts of tiers, policies, profiles' rules and application-layer policies follow the
// stores; a rule's HTTP match or original service-account selector makes a policy count as
// application-layer, service-account names alone do not.
TEST(ActiveRulesCalculator, PolicyCounts) {
  ArcGraph g("node-a");
  std::vector<int> counts;
  g.arc.SetOnPolicyCountsChanged([&](int tiers, int policies, int profiles, int alp) {
    counts = {tiers, policies, profiles, alp};
  });
  model::Policy http = Policy("all()");
  http.inboundRules->at(0).httpMatch = model::HTTPMatch{.methods = Strings{"GET"}};
  model::Policy sa = Policy("all()");
  sa.outboundRules = std::vector<model::Rule>{model::Rule{.action = "allow", .originalDstServiceAccountSelector = "x == 'y'"}};
  model::Policy names = Policy("all()");
  names.inboundRules->at(0).originalSrcServiceAccountNames = Strings{"a"};
  g.Send({Put(model::TierKey{.name = "t1"}, model::Tier{}), Put(Pol("http"), http), Put(Pol("sa"), sa),
          Put(Pol("names"), names), Put(Rules("r"), AllowAll())});
  EXPECT_EQ(counts, (std::vector<int>{1, 3, 1, 2}));
  g.Send({Deletion(Pol("http")), Put(Pol("sa"), Policy("all()")), Deletion(model::TierKey{.name = "t1"})});
  EXPECT_EQ(counts, (std::vector<int>{0, 2, 1, 0}));
}

// A selector that does not parse, and a value of the wrong type for its key, are internal
// faults.
TEST(ActiveRulesCalculator, InternalFaultsPanic) {
  ArcGraph g("node-a");
  EXPECT_THROW(g.Send(Put(Pol("bad"), Policy("app == "))), Panic);
  EXPECT_THROW(g.Send(Put(Pol("wrong"), model::Tier{})), Panic);
  EXPECT_THROW(g.Send(Put(Wep("w"), model::HostEndpoint{})), Panic);
  EXPECT_THROW(g.arc.AddExtraComputedSelector("has(", nullptr), Panic);
}

}  // namespace
}  // namespace nerova::tovak::calc
