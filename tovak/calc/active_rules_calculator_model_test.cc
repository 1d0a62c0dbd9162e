/*
 * Drives a calculator through random changes while a plain model of the same inputs is kept in
 * ordered maps, one fresh graph and model per seed. A step draws one kind of change, sends it
 * through the graph or calls the calculator directly, and makes the same change in the model. The
 * expected policies, profiles and matches are then rebuilt from the model alone and compared with
 * what the recorders hold, which works straight after the send because the calculator reports
 * synchronously. State carries over between steps, so a wrong leftover from one change can surface
 * much later.
 */
#include "tovak/calc/active_rules_calculator.h"

#include "lib/backend/model/policy.h"
#include "lib/backend/model/values.h"
#include "lib/selector/selector.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/calc/graph.h"
#include "tests/support/calc/recorders.h"
#include "tests/support/results.h"
#include "tovak/calc/active_rules_calculator_testing.h"

#include <absl/container/flat_hash_set.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace log = platform::log;
using backend::api::SyncStatus;
using tests::calc::ArcGraph;
using tests::calc::Deletion;
using tests::calc::Put;
using ::testing::IsEmpty;
using Labels = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;
using testing::AllowAll;
using testing::Endpoint;
using testing::Pol;
using testing::Policy;
using testing::ProfileLabels;
using testing::ProfileResource;
using testing::Rules;
using testing::Wep;

// Seeded random sequences of policy (selectors, the hint, rules), endpoint (local and remote,
// labels, missing, reordered and repeated profile IDs), profile label and profile rule changes,
// computed selectors of two listeners and in-sync statuses, with repeats and deletions of what
// is not stored: after every step the active policies (a local endpoint matches, or the hint is
// set) and profiles (named by a local endpoint) equal a recomputation, the scanner's last
// report of each is its current value (the drop rules for a profile without rules), and the
// listeners hold exactly the current matches.
TEST(ActiveRulesCalculator, IncrementalEqualsRecomputed) {
  // The texts mix labels that endpoints carry themselves (app, tier) with one that only profiles
  // supply (pnns.env), so a match can start or stop through either. "all()" and "!has(app)" also
  // match an endpoint without labels.
  const Strings selectors = {"app == 'web'", "has(tier)", "pnns.env == 'prod'", "all()",
                             "app == 'db' || pnns.env == 'dev'", "!has(app)", "tier == 'x' && pnns.env == 'prod'"};
  const Strings profiles = {"pa", "pb", "pc", "pd"};
  // node-a is listed twice so that two draws in three give a local endpoint.
  const Strings hosts = {"node-a", "node-a", "node-b"};
  platform::log::Level saved = log::GetLevel();
  log::SetLevel(log::Level::kError);
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Every choice comes from this one generator, so adding, removing or reordering a draw changes
    // the whole sequence that follows for a seed.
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
    // The profile list keeps its order and repeats, because order decides which profile's label
    // wins in the recomputation.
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
    // The key depends on host and kind as well as name, so deleting an endpoint needs the stored
    // old Ep, not the newly drawn one.
    auto keyOf = [](const std::string& name, const Ep& ep) -> EndpointKey {
      if (ep.hostEndpoint) {
        return model::HostEndpointKey{.hostname = ep.host, .endpointID = name};
      }
      return Wep(name, ep.host);
    };

    for (int step = 0; step < 700; ++step) {
      // Policies and endpoints share the names x0 to x3; so few names make replacements and
      // deletions of existing entries frequent.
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
          // Sent even if the name holds no policy; the erase then does nothing, so the expectation
          // is that nothing changes.
          g.Send(Deletion(Pol(name)));
          policies.erase(name);
          break;
        case 3:
        case 4: {
          Ep ep{hosts[pick(hosts.size())], randomLabels({"app", "tier"}, {"web", "db", "x"}), {}, pick(4) == 0};
          // Draws zero to three IDs with repeats allowed, whether or not the profile has labels or
          // rules at that moment.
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
          // A move within one kind sends the new key first and deletes the old one after, so both
          // exist for a moment. For x1 going from node-a to node-b, the put for node-b precedes
          // the deletion for node-a. A change of kind was already handled by the deletion before
          // the put.
          if (auto old = endpoints.find(name); old != endpoints.end() && old->second.host != ep.host &&
                                               old->second.hostEndpoint == ep.hostEndpoint) {
            g.Send(Deletion(ToKey(keyOf(name, old->second))));  // moved: the old key goes
          }
          // Stored last, since both checks above need the previous entry.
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
            // Stored rules may equal the default drop rules, so the scanner's value can be the
            // same with and without stored rules.
            model::ProfileRules rules = pick(2) ? AllowAll() : DefaultDropProfileRules();
            g.Send(Put(Rules(profile), rules));
            profileRules[profile] = rules;
          }
          break;
        case 8: {
          ComputedSelectorListener* listener = pick(2) ? static_cast<ComputedSelectorListener*>(&lm) : &istio;
          // Only the first three texts are used, so repeated registrations, both listeners on one
          // text, and texts shared with a policy come up often.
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
          // The first in-sync status can fall at any step, and later ones repeat it or go back to
          // resync; none of them changes the model.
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
          // A profile counts as active by being named, even with neither labels nor rules.
          wantProfiles.insert(p);
          if (auto it = profileLabels.find(p); it != profileLabels.end()) {
            // insert keeps a key that is already present, so the endpoint's own labels win over a
            // profile's, and an earlier profile wins over a later one. With profiles pa (pnns.env
            // prod) and pb (pnns.env dev), the order pa, pb gives prod and pb, pa gives dev.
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
      // The hint adds to the active policies but not to wantMatches, so a policy active through
      // the hint alone must not reach the match listeners.
      for (const auto& [polName, policy] : policies) {
        if (policy.performanceHints) {
          wantPolicies.insert(Pol(polName));
        }
      }

      ASSERT_EQ(g.scanner.ActivePolicies(), wantPolicies);
      ASSERT_EQ(g.arc.NumActivePolicies(), wantPolicies.size());
      for (const model::PolicyKey& key : wantPolicies) {
        ASSERT_TRUE(g.arc.PolicyActive(key));
        // The lookup by name cannot fail, as every wanted key was built from an entry of policies.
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
      // Both match listeners must end up with the same matches, so a report that reaches only one
      // of them fails here.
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
