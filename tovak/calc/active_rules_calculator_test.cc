#include "tovak/calc/active_rules_calculator.h"

#include "api/network_policy.h"
#include "api/profile.h"
#include "lib/backend/model/resource.h"
#include "lib/selector/selector.h"
#include "lib/std/errors/panic.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/calc/graph.h"
#include "tests/support/calc/k8s_fixture.h"
#include "tests/support/calc/recorders.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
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
using Labels = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

model::PolicyKey Pol(std::string name) {
  return model::PolicyKey{.name = std::move(name), .namespaceName = "", .kind = "GlobalNetworkPolicy"};
}

model::Policy Policy(std::string selector, bool forced = false, std::string action = "allow") {
  model::Policy p;
  p.tier = "default";
  p.order = 10;
  p.selector = std::move(selector);
  p.inboundRules = std::vector<model::Rule>{model::Rule{.action = std::move(action)}};
  if (forced) {
    p.performanceHints = std::vector<api::PolicyPerformanceHint>{std::string(api::kPerfHintAssumeNeededOnEveryNode)};
  }
  return p;
}

model::WorkloadEndpointKey Wep(std::string name, std::string host = "node-a") {
  return model::WorkloadEndpointKey{
      .hostname = std::move(host), .orchestratorID = "k8s", .workloadID = "ns/" + std::move(name), .endpointID = "eth0"};
}

model::WorkloadEndpoint Endpoint(const Labels& labels, Strings profiles = {}) {
  model::WorkloadEndpoint e;
  e.state = "active";
  e.labels = stdx::uniquelabels::Make(labels);
  if (!profiles.empty()) {
    e.profileIDs = std::move(profiles);
  }
  return e;
}

model::ProfileRulesKey Rules(std::string name) {
  return model::ProfileRulesKey{.profileKey = model::ProfileKey{.name = std::move(name)}};
}

model::ProfileRules AllowAll() {
  return model::ProfileRules{.inboundRules = std::vector<model::Rule>{model::Rule{.action = "allow"}},
                             .outboundRules = std::vector<model::Rule>{model::Rule{.action = "allow"}}};
}

model::ResourceKey ProfileResource(std::string name) {
  return model::ResourceKey{.name = std::move(name), .namespaceName = "", .kind = "Profile"};
}

api::Profile ProfileLabels(const Labels& labels) {
  api::Profile p;
  p.spec.labelsToApply = labels;
  return p;
}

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

// On the Kubernetes fixture, the policies each local pod matches are those whose podSelector
// kubectl says selects it in the policy's namespace; pods of the other node match nothing.
TEST(ActiveRulesCalculator, FixturePoliciesMatchKubernetesSelection) {
  NEROVA_REQUIRE_KUBECTL();
  const tests::calc::K8sFixture& f = tests::calc::K8sFixture::Get();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto oracle, tests::calc::KubectlOracle::Start(f));
  std::map<std::string, Strings> want;  // pod -> policies, as the listeners print them
  for (const tests::calc::Json& policy : f.networkPolicies) {
    NEROVA_ASSERT_OK_AND_ASSIGN(std::set<std::string> pods, oracle->SelectedPods(policy));
    for (const std::string& pod : pods) {
      want[pod].push_back(tests::calc::PolicyText(tests::calc::K8sFixture::PolicyKeyOf(policy)));
    }
  }
  ArcGraph g(f.localNode);
  g.Send(f.v1Updates);
  g.Status(SyncStatus::kInSync);
  size_t matches = 0;
  for (const tests::calc::Json& pod : f.pods) {
    const std::string name = tests::calc::K8sFixture::NameOf(pod);
    SCOPED_TRACE(name);
    Strings expected = f.IsLocal(pod) ? want[name] : Strings{};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(g.first.PoliciesOf(f.PodEndpoint(pod)), expected);
    matches += expected.size();
  }
  EXPECT_EQ(g.first.Matches().size(), matches);
  EXPECT_GT(matches, 6u) << "the fixture exercises the policies";
  // Every local pod's profiles are active, with their rules.
  EXPECT_TRUE(g.arc.ProfileActive("kns.prod"));
  EXPECT_TRUE(g.arc.ProfileActive("ksa.dev.api"));
  EXPECT_FALSE(g.arc.ProfileActive("ksa.prod.api")) << "only a pod of the other node names it";
  EXPECT_EQ(*g.scanner.Profiles().at("kns.dev"), AllowAll());
}

// Seeded random sequences of policy (selectors, the hint, rules), endpoint (local and remote,
// labels, missing, reordered and repeated profile IDs), profile label and profile rule changes,
// computed selectors of two listeners and in-sync statuses, with repeats and deletions of what
// is not stored: after every step the active policies (a local endpoint matches, or the hint is
// set) and profiles (named by a local endpoint) equal a recomputation, the scanner's last
// report of each is its current value (the drop rules for a profile without rules), and the
// listeners hold exactly the current matches.
TEST(ActiveRulesCalculator, IncrementalEqualsRecomputed) {
  const Strings selectors = {"app == 'web'", "has(tier)", "pnns.env == 'prod'", "all()",
                             "app == 'db' || pnns.env == 'dev'", "!has(app)", "tier == 'x' && pnns.env == 'prod'"};
  const Strings profiles = {"pa", "pb", "pc", "pd"};
  const Strings hosts = {"node-a", "node-a", "node-b"};
  platform::log::Level saved = log::GetLevel();
  log::SetLevel(log::Level::kError);
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto randomLabels = [&](const Strings& keys, const Strings& values) {
      Labels labels;
      for (const std::string& k : keys) {
        if (pick(2) == 0) {
          labels[k] = values[pick(values.size())];
        }
      }
      return labels;
    };

    ArcGraph g("node-a");
    tests::calc::RecordingComputedSelectorListener lm(nullptr, "lm");
    tests::calc::RecordingComputedSelectorListener istio(nullptr, "istio");
    std::map<std::string, model::Policy> policies;                            // by name
    struct Ep {
      std::string host;
      Labels labels;
      Strings profiles;
      bool hostEndpoint;
    };
    std::map<std::string, Ep> endpoints;                                      // by name
    std::map<std::string, Labels> profileLabels;
    std::map<std::string, model::ProfileRules> profileRules;
    std::set<std::pair<std::string, ComputedSelectorListener*>> computed;
    auto keyOf = [](const std::string& name, const Ep& ep) -> EndpointKey {
      if (ep.hostEndpoint) {
        return model::HostEndpointKey{.hostname = ep.host, .endpointID = name};
      }
      return Wep(name, ep.host);
    };

    for (int step = 0; step < 700; ++step) {
      const std::string name = "x" + std::to_string(pick(4));
      const std::string profile = profiles[pick(profiles.size())];
      switch (pick(10)) {
        case 0:
        case 1: {
          model::Policy p = Policy(selectors[pick(selectors.size())], pick(4) == 0, pick(2) ? "allow" : "deny");
          g.Send(Put(Pol(name), p));
          policies[name] = p;
          break;
        }
        case 2:
          g.Send(Deletion(Pol(name)));
          policies.erase(name);
          break;
        case 3:
        case 4: {
          Ep ep{hosts[pick(hosts.size())], randomLabels({"app", "tier"}, {"web", "db", "x"}), {}, pick(4) == 0};
          for (size_t n = pick(4); n > 0; --n) {
            ep.profiles.push_back(profiles[pick(profiles.size())]);
          }
          if (auto old = endpoints.find(name); old != endpoints.end() && old->second.hostEndpoint != ep.hostEndpoint) {
            g.Send(Deletion(ToKey(keyOf(name, old->second))));  // a name is one kind of endpoint at a time
          }
          const EndpointKey key = keyOf(name, ep);
          if (ep.hostEndpoint) {
            model::HostEndpoint hep;
            hep.labels = stdx::uniquelabels::Make(ep.labels);
            hep.profileIDs = ep.profiles;
            g.Send(Put(ToKey(key), hep));
          } else {
            g.Send(Put(ToKey(key), Endpoint(ep.labels, ep.profiles)));
          }
          if (auto old = endpoints.find(name); old != endpoints.end() && old->second.host != ep.host &&
                                               old->second.hostEndpoint == ep.hostEndpoint) {
            g.Send(Deletion(ToKey(keyOf(name, old->second))));  // moved: the old key goes
          }
          endpoints[name] = ep;
          break;
        }
        case 5:
          if (auto old = endpoints.find(name); old != endpoints.end()) {
            g.Send(Deletion(ToKey(keyOf(name, old->second))));
            endpoints.erase(old);
          } else {
            g.Send(Deletion(Wep(name)));
          }
          break;
        case 6:
          if (pick(3) == 0) {
            g.Send(Deletion(ProfileResource(profile)));
            profileLabels.erase(profile);
          } else {
            Labels labels = randomLabels({"pnns.env"}, {"prod", "dev"});
            g.Send(Put(ProfileResource(profile), ProfileLabels(labels)));
            profileLabels[profile] = labels;
          }
          break;
        case 7:
          if (pick(3) == 0) {
            g.Send(Deletion(Rules(profile)));
            profileRules.erase(profile);
          } else {
            model::ProfileRules rules = pick(2) ? AllowAll() : DefaultDropProfileRules();
            g.Send(Put(Rules(profile), rules));
            profileRules[profile] = rules;
          }
          break;
        case 8: {
          ComputedSelectorListener* listener = pick(2) ? static_cast<ComputedSelectorListener*>(&lm) : &istio;
          const std::string& text = selectors[pick(3)];
          if (pick(2)) {
            g.arc.AddExtraComputedSelector(text, listener);
            computed.emplace(text, listener);
          } else {
            g.arc.RemoveExtraComputedSelector(text, listener);
            computed.erase({text, listener});
          }
          break;
        }
        default:
          g.Status(pick(2) ? SyncStatus::kInSync : SyncStatus::kResync);
          break;
      }
      SCOPED_TRACE("step " + std::to_string(step));

      // Recompute from the model.
      absl::flat_hash_set<model::PolicyKey> wantPolicies;
      absl::flat_hash_set<std::string> wantProfiles;
      absl::flat_hash_set<tests::calc::RecordingPolicyMatchListener::Match> wantMatches;
      absl::flat_hash_set<tests::calc::RecordingComputedSelectorListener::Match> wantLM, wantIstio;
      for (const auto& [epName, ep] : endpoints) {
        if (ep.host != "node-a") {
          continue;
        }
        Labels effective = ep.labels;
        for (const std::string& p : ep.profiles) {
          wantProfiles.insert(p);
          if (auto it = profileLabels.find(p); it != profileLabels.end()) {
            effective.insert(it->second.begin(), it->second.end());
          }
        }
        const EndpointKey key = keyOf(epName, ep);
        for (const auto& [polName, policy] : policies) {
          if ((*selector::Parse(policy.selector))->Evaluate(effective)) {
            wantPolicies.insert(Pol(polName));
            wantMatches.emplace(Pol(polName), key);
          }
        }
        for (const auto& [text, listener] : computed) {
          if ((*selector::Parse(text))->Evaluate(effective)) {
            (listener == &lm ? wantLM : wantIstio).emplace(text, key);
          }
        }
      }
      for (const auto& [polName, policy] : policies) {
        if (policy.performanceHints) {
          wantPolicies.insert(Pol(polName));
        }
      }

      ASSERT_EQ(g.scanner.ActivePolicies(), wantPolicies);
      ASSERT_EQ(g.arc.NumActivePolicies(), wantPolicies.size());
      for (const model::PolicyKey& key : wantPolicies) {
        ASSERT_TRUE(g.arc.PolicyActive(key));
        ASSERT_EQ(*g.scanner.Policies().at(key), policies.at(key.name)) << key.name;
      }
      ASSERT_EQ(g.scanner.ActiveProfiles(), wantProfiles);
      ASSERT_EQ(g.arc.NumActiveProfiles(), wantProfiles.size());
      for (const std::string& p : wantProfiles) {
        auto rules = profileRules.find(p);
        ASSERT_EQ(*g.scanner.Profiles().at(p), rules == profileRules.end() ? DefaultDropProfileRules() : rules->second)
            << p;
      }
      ASSERT_EQ(g.first.Matches(), wantMatches);
      ASSERT_EQ(g.second.Matches(), wantMatches);
      ASSERT_EQ(lm.Matches(), wantLM);
      ASSERT_EQ(istio.Matches(), wantIstio);
      ASSERT_THAT(g.first.Faults(), IsEmpty());
      ASSERT_THAT(lm.Faults(), IsEmpty());
      ASSERT_THAT(istio.Faults(), IsEmpty());
      ASSERT_OK(g.arc.LabelIndex().CheckInvariants());
    }
  }
  log::SetLevel(saved);
}

}  // namespace
}  // namespace nerova::tovak::calc
