// A seeded model test of the processor: random streams in the graph's order (IP sets before the
// policies and profiles that use them and removed after them; policies and profiles before the
// endpoints that name them and removed after them), with random joins, leaves and reconnects.
// Every client's stream is applied to a dataplane model, which reports any reference before
// its object, any removal of something never sent and a second InSync; at the end each open
// client's model equals what the graph holds for its endpoint.

#include "tovak/policysync/processor.h"

#include "tests/support/calc/dataplane_model.h"
#include "tests/support/log_capture.h"
#include "tovak/policysync/policysync_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nerova::tovak::policysync {
namespace {

using tests::calc::DataplaneModel;

// What the graph holds, and the stream that keeps it in order.
struct Truth {
  // Set ID to its members, as the texts the messages carry.
  std::map<std::string, std::set<std::string>> sets;
  std::map<std::string, std::vector<std::string>> policies;  // name -> IP sets used
  std::map<std::string, std::vector<std::string>> profiles;
  // Names are kept in order and with repeats, just as the endpoint message sends them.
  struct Endpoint {
    std::vector<testing::Tier> tiers;
    std::vector<std::string> profiles;
  };
  std::map<std::string, Endpoint> endpoints;
  std::set<std::string> serviceAccounts, namespaces;
  bool inSync = false;

  // Guards set removal. Only policies and profiles count as users, because endpoints reach sets
  // through them.
  bool SetUsed(const std::string& id) const {
    for (const auto& users : {&policies, &profiles}) {
      for (const auto& [name, sets] : *users) {
        for (const std::string& s : sets) {
          if (s == id) {
            return true;
          }
        }
      }
    }
    return false;
  }
  // Guards policy removal: a name in either direction of any tier of any endpoint keeps the policy
  // alive.
  bool PolicyUsed(const std::string& name) const {
    for (const auto& [w, ep] : endpoints) {
      for (const testing::Tier& t : ep.tiers) {
        for (const auto* list : {&t.ingress, &t.egress}) {
          for (const std::string& p : *list) {
            if (p == name) {
              return true;
            }
          }
        }
      }
    }
    return false;
  }
  bool ProfileUsed(const std::string& name) const {
    for (const auto& [w, ep] : endpoints) {
      for (const std::string& p : ep.profiles) {
        if (p == name) {
          return true;
        }
      }
    }
    return false;
  }

  // The state a client joined for workload should hold, as a model.
  DataplaneModel Expected(const std::string& workload) const {
    // Built in dependency order (sets, then policies and profiles, then the endpoint), because the
    // model reports a reference that comes before its object.
    DataplaneModel m;
    // A workload with no endpoint skips this block, and its client still expects the service
    // accounts, the namespaces and InSync.
    if (auto it = endpoints.find(workload); it != endpoints.end()) {
      // Sets collapse repeats: if p1 is in both ingress and egress and uses s2, p1 and s2 are each
      // applied once.
      std::set<std::string> pols, profs, used;
      for (const testing::Tier& t : it->second.tiers) {
        for (const auto* list : {&t.ingress, &t.egress}) {
          pols.insert(list->begin(), list->end());
        }
      }
      profs.insert(it->second.profiles.begin(), it->second.profiles.end());
      for (const std::string& p : pols) {
        // at() relies on Next refusing to remove anything still in use; a dangling name would
        // throw here.
        used.insert(policies.at(p).begin(), policies.at(p).end());
      }
      for (const std::string& p : profs) {
        used.insert(profiles.at(p).begin(), profiles.at(p).end());
      }
      for (const std::string& s : used) {
        m.Apply(testing::IPSet(s, {sets.at(s).begin(), sets.at(s).end()}));
      }
      for (const std::string& p : pols) {
        m.Apply(testing::Policy(p, policies.at(p)));
      }
      for (const std::string& p : profs) {
        m.Apply(testing::Profile(p, profiles.at(p)));
      }
      m.Apply(testing::Wep(workload, it->second.tiers, it->second.profiles));
    }
    for (const std::string& sa : serviceAccounts) {
      m.Apply(testing::ServiceAccount(sa));
    }
    for (const std::string& ns : namespaces) {
      m.Apply(testing::Namespace(ns));
    }
    if (inSync) {
      m.Apply(testing::InSync());
    }
    return m;
  }
};

// Stays in the test's list after its stream closes, so that what it received is still checked at
// the end.
struct JoinedClient {
  std::string workload;
  uint64_t uid = 0;
  testing::Client client = testing::Client::Unbounded();
  DataplaneModel model;
};

// Draws every choice from one seeded engine, so a failing seed can be run again with the same
// standard library and give the same stream.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n-1. n must be at least 1, which is why callers test for an empty map first.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }
  template <class M>
  std::string AnyKey(const M& m) {
    // m must not be empty. A std::map iterates in key order, so the same pick gives the same key
    // on every run.
    auto it = m.begin();
    std::advance(it, Pick(static_cast<int>(m.size())));
    return it->first;
  }
  std::vector<std::string> SomeKeys(const std::map<std::string, std::vector<std::string>>& m, int max) {
    std::vector<std::string> out;
    // Zero to max names: with max 2, Pick(3) gives 0, 1 or 2. An empty map gives none, as AnyKey
    // could not pick from it.
    for (int n = m.empty() ? 0 : Pick(max + 1); n > 0; --n) {
      out.push_back(AnyKey(m));  // a name may come twice
    }
    return out;
  }
  std::vector<std::string> SomeSets(const Truth& t) {
    std::vector<std::string> out;
    // Chooses among sets that exist now, so a policy or profile never names one the graph has not
    // sent.
    for (const auto& [id, members] : t.sets) {
      if (Chance(30)) {
        out.push_back(id);
      }
    }
    return out;
  }
  std::string Member() { return "10.0." + std::to_string(Pick(4)) + "." + std::to_string(Pick(64)) + "/32"; }

  // One graph message that keeps the graph's order, applied to t; nothing when the pick does
  // not apply to the state.
  std::optional<calc::Event> Next(Truth& t) {
    // Fourteen equal picks; a kind with two labels comes up twice as often. Each case changes t
    // and returns the matching message, or leaves t alone and returns nothing.
    switch (Pick(14)) {
      case 0:
      case 1: {  // a set, new or replaced
        // Only six IDs, so an update often replaces a set that is already in use, possibly with an
        // empty one.
        const std::string id = "s" + std::to_string(Pick(6));
        std::set<std::string> members;
        for (int n = Pick(4); n > 0; --n) {
          members.insert(Member());
        }
        t.sets[id] = members;
        return testing::IPSet(id, {members.begin(), members.end()});
      }
      case 2: {  // a delta
        if (t.sets.empty()) {
          return std::nullopt;
        }
        const std::string id = AnyKey(t.sets);
        std::set<std::string>& members = t.sets[id];
        std::vector<std::string> added, removed;
        if (!members.empty() && Chance(60)) {
          auto it = members.begin();
          std::advance(it, Pick(static_cast<int>(members.size())));
          removed.push_back(*it);
        }
        for (int n = Pick(3); n > 0; --n) {
          const std::string m = Member();
          // A member is added only if it is new to the set and to this delta. members still holds
          // the removed one here, as the erase comes later, so the two lists never overlap. Both
          // may end up empty, and the delta is sent all the same.
          if (!members.contains(m) && std::find(added.begin(), added.end(), m) == added.end() &&
              std::find(removed.begin(), removed.end(), m) == removed.end()) {
            added.push_back(m);
          }
        }
        for (const std::string& m : removed) {
          members.erase(m);
        }
        members.insert(added.begin(), added.end());
        return testing::Delta(id, added, removed);
      }
      case 3: {
        if (t.sets.empty()) {
          return std::nullopt;
        }
        const std::string id = AnyKey(t.sets);
        if (t.SetUsed(id)) {
          return std::nullopt;
        }
        t.sets.erase(id);
        return testing::IPSetRemove(id);
      }
      case 4:
      case 5: {
        const std::string name = "p" + std::to_string(Pick(5));
        // Replacing a policy that endpoints already name is allowed. It changes the sets they
        // need, so clients must get new sets before the policy and lose old ones after it.
        t.policies[name] = SomeSets(t);
        return testing::Policy(name, t.policies[name]);
      }
      case 6: {
        if (t.policies.empty()) {
          return std::nullopt;
        }
        const std::string name = AnyKey(t.policies);
        if (t.PolicyUsed(name)) {
          return std::nullopt;
        }
        t.policies.erase(name);
        return testing::PolicyRemove(name);
      }
      case 7: {
        const std::string name = "pr" + std::to_string(Pick(3));
        // An existing profile is picked for removal 30 times in 100, and nothing is sent if an
        // endpoint names it; otherwise it is replaced.
        if (t.profiles.contains(name) && Chance(30)) {
          if (t.ProfileUsed(name)) {
            return std::nullopt;
          }
          t.profiles.erase(name);
          return testing::ProfileRemove(name);
        }
        t.profiles[name] = SomeSets(t);
        return testing::Profile(name, t.profiles[name]);
      }
      case 8:
      case 9: {
        const std::string w = "w" + std::to_string(Pick(3));
        Truth::Endpoint ep;
        // Up to two tiers with up to two names in each direction, drawn from existing policies
        // only. The same policy can therefore recur within a list, across directions and across
        // tiers.
        for (int n = Pick(3); n > 0; --n) {
          ep.tiers.push_back({.ingress = SomeKeys(t.policies, 2), .egress = SomeKeys(t.policies, 2)});
        }
        ep.profiles = SomeKeys(t.profiles, 2);
        t.endpoints[w] = ep;
        return testing::Wep(w, ep.tiers, ep.profiles);
      }
      case 10: {
        if (t.endpoints.empty()) {
          return std::nullopt;
        }
        const std::string w = AnyKey(t.endpoints);
        // Needs no check for users, since nothing refers to an endpoint.
        t.endpoints.erase(w);
        return testing::WepRemove(w);
      }
      case 11: {
        const std::string name = "sa" + std::to_string(Pick(3));
        // A toggle: erase returns 1 when the name was there, which sends a remove; otherwise the
        // name is added.
        if (t.serviceAccounts.erase(name) > 0) {
          return testing::ServiceAccountRemove(name);
        }
        t.serviceAccounts.insert(name);
        return testing::ServiceAccount(name);
      }
      case 12: {
        const std::string name = "ns" + std::to_string(Pick(3));
        if (t.namespaces.erase(name) > 0) {
          return testing::NamespaceRemove(name);
        }
        t.namespaces.insert(name);
        return testing::Namespace(name);
      }
      default:
        // One call in 14 x 5 = 70 sends InSync, and it may come again later. The flag stays set,
        // and each client must still see InSync once.
        if (!Chance(20)) {
          return std::nullopt;
        }
        t.inSync = true;
        return testing::InSync();
    }
  }

 private:
  std::mt19937 rng_;
};

// Applies messages in the order received. Closed clients are drained too, so anything sent to them
// before the close is checked as well.
void Drain(std::vector<std::unique_ptr<JoinedClient>>& clients) {
  for (auto& c : clients) {
    for (const ToDataplanePtr& msg : c->client.TakeMessages()) {
      c->model.Apply(testing::ToEvent(*msg));
    }
  }
}

// Each seed's stream, with joins, leaves and reconnects among the updates.
TEST(ProcessorModel, EveryClientSeesItsEndpointsStateInOrder) {
  tests::LogCapture quiet;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Generator gen(seed);
    Truth truth;
    // Nothing is sent on this channel and Start is not called. The test calls the handlers
    // directly, so every step runs on this thread and its messages can be drained right after it.
    auto processor = NewProcessor(Channel<calc::Event>::Make(0));
    std::vector<std::unique_ptr<JoinedClient>> clients;
    std::map<std::string, uint64_t> current;  // workload -> the UID of its open client
    uint64_t nextUID = 1;
    for (int step = 0; step < 400; ++step) {
      if (gen.Chance(15)) {
        const std::string w = "w" + std::to_string(gen.Pick(4));  // w3 is never announced
        // A workload with an entry leaves or reconnects with equal odds; one without an entry
        // joins.
        if (current.contains(w) && gen.Chance(50)) {
          processor->HandleJoinUpdate(
              LeaveRequest{.meta = {.endpointID = testing::EndpointID(w), .joinUID = current[w]}});
          current.erase(w);
        } else {
          auto c = std::make_unique<JoinedClient>();
          c->workload = w;
          // UIDs start at 1 and are not reused within a seed, so a UID names one join.
          c->uid = nextUID++;
          processor->HandleJoinUpdate(c->client.Join(w, c->uid));
          // On a reconnect this overwrites the earlier UID, which marks the previous client as one
          // whose stream must be closed.
          current[w] = c->uid;
          clients.push_back(std::move(c));
        }
      } else if (gen.Chance(3) && !clients.empty()) {  // a leave from a stream already replaced
        const JoinedClient& old = *clients[gen.Pick(static_cast<int>(clients.size()))];
        // The lookup yields 0 for a workload without an entry, and no client has UID 0. The leave
        // sent here must not close the newer client of the same workload.
        if (current[old.workload] != old.uid) {
          processor->HandleJoinUpdate(
              LeaveRequest{.meta = {.endpointID = testing::EndpointID(old.workload), .joinUID = old.uid}});
        }
      } else if (auto event = gen.Next(truth)) {
        if (const auto* remove = std::get_if<calc::EventOf<pb::WorkloadEndpointRemove>>(&*event)) {
          current.erase((*remove)->id().workload_id());  // its client's stream ends
        }
        processor->HandleDataplane(*event);
      }
      Drain(clients);
    }
    for (const auto& c : clients) {
      SCOPED_TRACE(::testing::Message() << c->workload << " join " << c->uid);
      EXPECT_THAT(c->model.Faults(), ::testing::IsEmpty());
      auto it = current.find(c->workload);
      // Not open covers three ends: the client left, a later join replaced it, or its endpoint was
      // removed.
      const bool open = it != current.end() && it->second == c->uid;
      EXPECT_EQ(c->client.Closed(), !open);
      // A closed client stopped at some earlier state, so only its faults are checked, not its
      // contents.
      if (open) {
        const DataplaneModel expected = truth.Expected(c->workload);
        EXPECT_TRUE(c->model.SameState(expected)) << "got:\n" << c->model.Dump() << "want:\n" << expected.Dump();
        EXPECT_EQ(c->model.InSyncs(), truth.inSync ? 1 : 0);
      }
    }
  }
}

}  // namespace
}  // namespace nerova::tovak::policysync
