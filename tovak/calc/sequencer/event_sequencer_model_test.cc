/*
 * Drives the event sequencer with random callbacks and checks its messages against a simple model.
 * Each step changes both the sequencer and plain maps that hold the expected state. On a flush the
 * emitted events go to ReferenceDataplane, which applies them in order and notes every message
 * that does not fit what it holds. The test then requires no faults and equal state on both sides,
 * so lost, doubled and stale messages all show up.
 */
#include "tovak/calc/sequencer/event_sequencer.h"

#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "tovak/calc/pipeline/event_testing.h"
#include "tovak/calc/sequencer/event_sequencer_testing.h"
#include "tovak/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace sequencertesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using ::testing::IsEmpty;

// A seeded random model: callbacks with interleaved flushes; a dataplane fed only the
// emitted messages must equal the graph's state after every flush.
struct ReferenceDataplane {
  // Set ID to member texts, in the form the messages carry them, so it can be compared directly
  // with the test's own map.
  std::map<std::string, std::set<std::string>> ipSets;
  std::set<std::string> policies;
  std::map<std::string, std::string> endpoints;  // workload ID -> interface name
  std::set<std::string> hosts;
  std::set<std::string> wireguard, wireguardV6;
  // Faults pile up as text and are not cleared between flushes; the test asserts that the list is
  // empty after each one.
  std::vector<std::string> faults;

  void Apply(const std::vector<Event>& flush) {
    std::map<std::string, int> perItem;
    // The counts live for one Apply call, so an item may have one message per flush. The prefix
    // keeps kinds apart: a node may get both a "wg" and a "wg6" message, while a whole update and
    // a delta for one set count as two and give a fault.
    auto once = [&](const std::string& item) {
      if (++perItem[item] > 1) faults.push_back("two messages for " + item);
    };
    for (const Event& e : flush) {
      if (auto* u = std::get_if<EventOf<pb::IPSetUpdate>>(&e)) {
        once("set " + (*u)->id());
        // A whole set replaces any held one (a set removed and added again between flushes).
        ipSets[(*u)->id()] = {(*u)->members().begin(), (*u)->members().end()};
      } else if (auto* d = std::get_if<EventOf<pb::IPSetDeltaUpdate>>(&e)) {
        once("set " + (*d)->id());
        auto it = ipSets.find((*d)->id());
        if (it == ipSets.end()) {
          faults.push_back("delta of an unsent set " + (*d)->id());
          // Without a held set there is nothing to apply the delta to, and the iterator must not
          // be dereferenced.
          continue;
        }
        // Removals go first, so a member in both lists would end up held and look correct; the
        // search in the next loop reports that case.
        for (const std::string& m : (*d)->removed_members()) {
          if (it->second.erase(m) != 1) faults.push_back("removal of an unsent member " + m);
        }
        for (const std::string& m : (*d)->added_members()) {
          if (std::find((*d)->removed_members().begin(), (*d)->removed_members().end(), m) !=
              (*d)->removed_members().end()) {
            faults.push_back("member in both lists " + m);
          }
          // An insert that finds the member already there means that the sequencer sent an
          // addition the dataplane did not need.
          if (!it->second.insert(m).second) faults.push_back("addition of a held member " + m);
        }
      } else if (auto* r = std::get_if<EventOf<pb::IPSetRemove>>(&e)) {
        once("set " + (*r)->id());
        if (ipSets.erase((*r)->id()) != 1) faults.push_back("removal of an unsent set " + (*r)->id());
      } else if (auto* p = std::get_if<EventOf<pb::ActivePolicyUpdate>>(&e)) {
        once("policy " + (*p)->id().name());
        policies.insert((*p)->id().name());
      } else if (auto* pr = std::get_if<EventOf<pb::ActivePolicyRemove>>(&e)) {
        once("policy " + (*pr)->id().name());
        if (policies.erase((*pr)->id().name()) != 1) faults.push_back("removal of an unsent policy");
      } else if (auto* w = std::get_if<EventOf<pb::WorkloadEndpointUpdate>>(&e)) {
        once("wep " + (*w)->id().workload_id());
        // Keeping the interface name, not just the ID, lets the comparison catch a stale update:
        // after cali3 and then cali7 for one endpoint, only cali7 may remain.
        endpoints[(*w)->id().workload_id()] = (*w)->endpoint().name();
      } else if (auto* wr = std::get_if<EventOf<pb::WorkloadEndpointRemove>>(&e)) {
        once("wep " + (*wr)->id().workload_id());
        if (endpoints.erase((*wr)->id().workload_id()) != 1) faults.push_back("removal of an unsent endpoint");
      } else if (auto* h = std::get_if<EventOf<pb::HostMetadataUpdate>>(&e)) {
        once("host " + (*h)->hostname());
        hosts.insert((*h)->hostname());
      } else if (auto* hr = std::get_if<EventOf<pb::HostMetadataRemove>>(&e)) {
        once("host " + (*hr)->hostname());
        if (hosts.erase((*hr)->hostname()) != 1) faults.push_back("removal of an unsent host");
      } else if (auto* g = std::get_if<EventOf<pb::WireguardEndpointUpdate>>(&e)) {
        once("wg " + (*g)->hostname());
        wireguard.insert((*g)->hostname());
      } else if (auto* gr = std::get_if<EventOf<pb::WireguardEndpointRemove>>(&e)) {
        once("wg " + (*gr)->hostname());
        if (wireguard.erase((*gr)->hostname()) != 1) faults.push_back("removal of an unsent peer");
      } else if (auto* g6 = std::get_if<EventOf<pb::WireguardEndpointV6Update>>(&e)) {
        once("wg6 " + (*g6)->hostname());
        wireguardV6.insert((*g6)->hostname());
      } else if (auto* g6r = std::get_if<EventOf<pb::WireguardEndpointV6Remove>>(&e)) {
        once("wg6 " + (*g6r)->hostname());
        if (wireguardV6.erase((*g6r)->hostname()) != 1) faults.push_back("removal of an unsent v6 peer");
      } else {
        // The random steps cause only the kinds handled above, so any other message is a fault.
        faults.push_back("unexpected " + std::string(EventTypeName(e)));
      }
    }
  }
};

TEST(EventSequencerModel, DataplaneFedTheMessagesEqualsTheGraphState) {
  // Every seed starts with a fresh sequencer and model. The output of mt19937 is fixed by the C++
  // standard, so the seed in the trace is enough to replay a failing run.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Gives a number from 0 to n - 1; n must be positive. The modulo is done unsigned, so the
    // result cannot be negative.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    config::Config config = config::New();
    EventSequencer seq(&config);
    std::vector<Event> flushed;
    seq.SetCallback(eventtesting::AppendTo(&flushed));
    ReferenceDataplane dataplane;

    // The graph's truth.
    std::map<std::string, std::set<std::string>> sets;
    std::set<std::string> policies;
    std::map<std::string, std::string> endpoints;
    std::set<std::string> hosts;
    std::map<std::string, std::pair<bool, bool>> peers;  // node -> v4 key, v6 key present
    // Grows with each endpoint update in a seed, so no two updates share an interface name and an
    // old value can be told from a new one.
    int version = 0;

    for (int step = 0; step < 400; ++step) {
      // The ranges are small on purpose of collisions: with 6 sets, 8 members and 5 names, the
      // same item is often changed several times between two flushes, which is where pending
      // changes must cancel or replace each other.
      const std::string setID = "s:" + std::to_string(pick(6));
      const std::string member = "10.0.0." + std::to_string(pick(8)) + "/32";
      const std::string name = "n" + std::to_string(pick(5));
      // Values 9 to 11 fall to the default case, so 3 steps in 12 flush: about 100 flushes in 400
      // steps, with some three changes between them.
      switch (pick(12)) {
        case 0:
          // Adding and removing must alternate, as the sequencer panics when a live set is added
          // again or an unknown one is removed.
          if (!sets.contains(setID)) {
            seq.OnIPSetAdded(setID, pb::IPSetUpdate::NET);
            sets[setID];
          } else {
            seq.OnIPSetRemoved(setID);
            sets.erase(setID);
          }
          break;
        case 1:
        case 2:
        case 3:
          // Members change only in sets that exist, since the sequencer panics on an unknown ID.
          if (auto it = sets.find(setID); it != sets.end()) {
            // The insert doubles as the test for membership: if it fails, the member is already
            // held and the step becomes a removal.
            if (it->second.insert(member).second) {
              seq.OnIPSetMemberAdded(setID, Member(member));
            } else {
              seq.OnIPSetMemberRemoved(setID, Member(member));
              it->second.erase(member);
            }
          }
          break;
        case 4:
          if (pick(2) == 0) {
            seq.OnPolicyActive(Policy(name), kRules);
            policies.insert(name);
          } else {
            // This may hit a policy that is not active. The sequencer records a delete only for
            // keys it has sent, so no message may follow, and the dataplane would report one as a
            // fault.
            seq.OnPolicyInactive(Policy(name));
            policies.erase(name);
          }
          break;
        case 5:
        case 6:
          if (pick(3) != 0) {
            std::string iface = "cali" + std::to_string(++version);
            seq.OnEndpointTierUpdate(Wep(name), WepValue(iface), {}, std::nullopt, NoTiers());
            // The key has to equal the workload ID in the message, which includes the "prod/"
            // part.
            endpoints["prod/" + name] = iface;
          } else {
            // An empty value stands for the endpoint's deletion. Two of three picks are updates,
            // so there is usually something to delete.
            seq.OnEndpointTierUpdate(Wep(name), model::Value(), {}, std::nullopt, NoTiers());
            endpoints.erase("prod/" + name);
          }
          break;
        case 7:
          if (pick(2) == 0) {
            seq.OnHostMetadataUpdate(name, HostInfo{.asnumber = std::to_string(pick(3))});
            hosts.insert(name);
          } else {
            seq.OnHostMetadataRemove(name);
            hosts.erase(name);
          }
          break;
        case 8:
          if (pick(3) != 0) {
            bool v4 = pick(2) == 0;
            bool v6 = pick(2) == 0;
            seq.OnWireguardUpdate(name, Wireguard(v4 ? "k4" : "", v6 ? "k6" : ""));
            // Both flags can be false. Such a node is known to the graph but must appear in
            // neither peer set.
            peers[name] = {v4, v6};
          } else {
            seq.OnWireguardRemove(name);
            peers.erase(name);
          }
          break;
        default:
          seq.Flush();
          dataplane.Apply(flushed);
          // Apply must see each event once, so the buffer is emptied before the next flush.
          flushed.clear();
          // Checked before the state, because a fault names the exact message while a state
          // mismatch shows only its result.
          ASSERT_THAT(dataplane.faults, IsEmpty());
          ASSERT_EQ(dataplane.ipSets, sets);
          ASSERT_EQ(dataplane.policies, policies);
          ASSERT_EQ(dataplane.endpoints, endpoints);
          ASSERT_EQ(dataplane.hosts, hosts);
          std::set<std::string> v4, v6;
          // One node splits into two independent peers. If a node goes from both keys to only the
          // v6 key, the v4 peer has to be removed while the v6 one stays.
          for (const auto& [node, keys] : peers) {
            if (keys.first) v4.insert(node);
            if (keys.second) v6.insert(node);
          }
          ASSERT_EQ(dataplane.wireguard, v4);
          ASSERT_EQ(dataplane.wireguardV6, v6);
      }
    }
  }
}

}  // namespace
}  // namespace nerova::tovak::calc
