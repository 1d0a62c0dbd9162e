/*
 * Drives the index through long pseudo-random histories and checks it after every step against a
 * plain recomputation. Endpoint, network set and profile changes go in through a dispatcher, while
 * IP set definitions are handed to the index directly. The index's add and remove callbacks build
 * a shadow copy of each set's members, and the same changes are recorded in a ModelState.
 * Recompute derives the expected members from that state alone, with no memory of earlier steps,
 * so any event that is missing, extra or repeated shows up as a difference. The whole run is
 * repeated with overlap suppression off and on.
 */
#include "tovak/labelindex/selector_index.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/log_capture.h"
#include "tovak/dispatcher/dispatcher.h"
#include "tovak/ip/addr.h"
#include "tovak/labelindex/selector_index_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nerova::tovak::labelindex {
namespace {

namespace model = backend::model;
using namespace testing;  // the fixtures of selector_index_testing.h

// ---------------------------------------------------------------------------------------
// The model test: random histories over small universes, fed through the dispatcher, against
// a recomputation of every active set from the current state alone.

// What the test knows of one endpoint or network set.
struct ItemState {
  // The item's own labels. Inherited ones are left out here and merged in by Recompute, so a later
  // profile change needs no edit to the items.
  Labels labels;
  std::vector<ip::CIDR> cidrs;  // as the set should see them
  // Stays empty for network sets, which therefore contribute nothing to a named-port set.
  std::vector<model::EndpointPort> ports;
  // Profile ids in priority order, with repeats removed; an id may name a profile that does not
  // exist at the moment.
  Strings parents;
};

// A set's definition. With Protocol::kNone it collects addresses and port stays empty; otherwise
// it collects address, protocol and port triples for ports with that name.
struct IPSetState {
  std::string selector;
  Protocol protocol;
  std::string port;
};

// The current inputs, with no derived data. Each step must change this and the index alike, or the
// comparison that ends the step fails.
struct ModelState {
  std::map<std::string, ItemState> items;  // by key text
  std::map<std::string, Labels> profiles;
  std::map<std::string, IPSetState> sets;
};

// Whether b lies strictly inside a (same version, shorter prefix, containing b's address).
bool StrictlyInside(const ip::CIDR& inner, const ip::CIDR& outer) {
  return inner.Version() == outer.Version() && outer.Prefix() < inner.Prefix() && outer.Contains(inner.Addr());
}

// The members of every active set; with suppress, only the address members no other address
// member of the set covers.
std::map<std::string, std::set<std::string>> Recompute(const ModelState& state, bool suppress) {
  std::map<std::string, std::set<std::string>> want;
  for (const auto& [id, set] : state.sets) {
    // A std::set, so an address held by several items counts as one member, as it must in the
    // index's events.
    std::set<IPSetMember> members;
    auto sel = Sel(set.selector);
    for (const auto& [key, item] : state.items) {
      Labels effective = item.labels;
      for (const std::string& parent : item.parents) {
        if (auto p = state.profiles.find(parent); p != state.profiles.end()) {
          // try_emplace keeps a value that is already there, so the item's own label beats an
          // inherited one and an earlier parent beats a later one. With own env=dev and a parent
          // giving env=prod, the result is env=dev.
          for (const auto& [name, value] : p->second) effective.try_emplace(name, value);
        }
      }
      if (!sel->Evaluate(effective)) continue;
      for (const ip::CIDR& cidr : item.cidrs) {
        if (set.protocol == Protocol::kNone) {
          members.insert(IPSetMember(ipsetmember::MakeCIDROrIPOnly(cidr)));
          continue;
        }
        // A named-port set pairs every address with every port whose name and protocol fit: two
        // addresses and two fitting ports give four members.
        for (const model::EndpointPort& port : item.ports) {
          if (port.name == set.port && ipsetmember::MatchesModelProtocol(set.protocol, port.protocol)) {
            members.insert(ipsetmember::MakeIPPortProto(cidr.Addr(), port.port, ipsetmember::ProtocolFrom(port.protocol)));
          }
        }
      }
    }
    // Creates the entry even when nothing matches, so that an empty set is compared too and
    // members left behind in the shadow are noticed.
    std::set<std::string>& out = want[id];
    for (const IPSetMember& m : members) {
      bool hidden = false;
      if (suppress && m.IsCIDROrIPOnly()) {
        for (const IPSetMember& other : members) {
          hidden = hidden || (other.IsCIDROrIPOnly() && StrictlyInside(m.CIDR(), other.CIDR()));
        }
      }
      if (!hidden) out.insert(m.ToProtobufFormat());
    }
  }
  return want;
}

// Plays one history of 1500 steps. The draws come straight from the engine by remainder, and the
// standard fixes mt19937's sequence, so a seed named in a failure message replays the same
// history.
void RunModel(bool suppress, uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](const auto& options) -> const auto& { return options[rng() % options.size()]; };
  SelectorAndNamedPortIndex index({.suppressOverlaps = suppress});
  dispatcher::Dispatcher root;
  index.RegisterWith({.allUpdates = &root});
  std::map<std::string, std::set<std::string>> shadow;
  // The shadow is strict: adding a member that is already present, or removing one that is absent,
  // fails at once. Comparing the final sets alone would miss such paired mistakes.
  index.OnMemberAdded = [&](const std::string& id, const IPSetMember& m) {
    ASSERT_TRUE(shadow[id].insert(m.ToProtobufFormat()).second) << "added twice: " << id << " " << m.ToProtobufFormat();
  };
  index.OnMemberRemoved = [&](const std::string& id, const IPSetMember& m) {
    ASSERT_EQ(shadow[id].erase(m.ToProtobufFormat()), 1u) << "removed absent: " << id << " " << m.ToProtobufFormat();
  };
  // all() matches items without labels, and !has(app) stops matching when a label is gained, so
  // label changes push members in both directions.
  const Strings selectors = {"all()", "app == 'web'", "has(env)", "env == 'prod' && app == 'db'", "!has(app)",
                             "env in {'prod', 'dev'}", "role == 'edge'"};
  // Workload addresses, written with prefix lengths that must play no part.
  const Strings wepNets = {"10.0.0.1/32", "10.0.0.2/24", "10.0.1.1/32", "fd00::1/128", "fd00::2/64"};
  // Three of these addresses also occur among the workload addresses, so one member can be held by
  // endpoints of different kinds and must outlive the first of them to go.
  const Strings hepAddrs = {"10.0.0.1", "10.0.1.1", "10.9.0.1", "fd00::1"};
  // Network-set entries: host bits to clear, /0 in both versions, overlaps with endpoints.
  const Strings setNets = {"10.0.0.7/24", "10.0.0.0/16", "0.0.0.0/0", "::/0", "fd00::/64", "10.0.0.1/32", "10.0.1.0/24"};
  // Three ports share the name web, with protocols written as a constant, a number and a
  // lower-case name, so that matching cannot lean on one spelling or on the name alone.
  const std::vector<model::EndpointPort> ports = {Port("web", kTCP, 80), Port("web", api::numorstring::Protocol::FromNumber(17), 80),
                                                  Port("web", api::numorstring::Protocol::FromName("udp"), 81),
                                                  Port("metrics", kTCP, 90)};
  const std::vector<std::pair<Protocol, std::string>> namedPorts = {
      {Protocol::kTCP, "web"}, {Protocol::kUDP, "web"}, {Protocol::kAny, "web"}, {Protocol::kTCP, "metrics"}};
  auto randomLabels = [&] {
    Labels labels;
    if (rng() % 2) labels["app"] = rng() % 2 ? "web" : "db";
    if (rng() % 2) labels["env"] = rng() % 2 ? "prod" : "dev";
    if (rng() % 5 == 0) labels["role"] = "edge";
    return labels;
  };
  auto randomParents = [&] {
    Strings parents;  // duplicates and any order
    // Zero to three ids drawn from three names, so repeats are common and some ids refer to
    // profiles not yet created or already deleted.
    for (int i = rng() % 4; i > 0; --i) parents.push_back("p" + std::to_string(rng() % 3));
    return parents;
  };
  // Keeps the first occurrence, which is the one that decides priority: p1, p0, p1 becomes p1, p0.
  auto dedupe = [](const Strings& ids) {
    Strings out;
    for (const std::string& id : ids) {
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
  };
  ModelState state;
  for (int step = 0; step < 1500; ++step) {
    // One step in ten changes a set, three in ten a workload endpoint, one a host endpoint, two a
    // network set and three a profile.
    const unsigned op = rng() % 10;
    if (op == 0) {
      // With just five ids, steps often redefine a live set or delete one that does not exist.
      const std::string id = "s" + std::to_string(rng() % 5);
      if (rng() % 4 == 0) {
        index.DeleteIPSet(id);
        state.sets.erase(id);
        // Deleting a set emits no removals, so the shadow must be dropped by hand. Otherwise a
        // later set with the same id would seem to add its members twice.
        shadow.erase(id);
      } else {
        IPSetState set{pick(selectors), Protocol::kNone, ""};
        if (rng() % 3 == 0) std::tie(set.protocol, set.port) = pick(namedPorts);
        // The shadow is left alone here, because redefining a live set reports the removal of its
        // old members through the callback.
        index.UpdateIPSet(id, Sel(set.selector), set.protocol, set.port);
        state.sets[id] = set;
      }
    } else if (op <= 3) {
      // Workload endpoints, local and remote.
      model::WorkloadEndpointKey key{rng() % 2 ? "local" : "remote", "k8s", "w" + std::to_string(rng() % 5), "eth0"};
      if (rng() % 5 == 0) {
        root.OnUpdate(Deletion(key));
        state.items.erase(key.String());
      } else {
        model::WorkloadEndpoint wep;
        ItemState item{randomLabels(), {}, {}, randomParents()};
        Strings v4, v6;
        for (int i = 1 + rng() % 2; i > 0; --i) {
          const std::string& net = pick(wepNets);
          (net.find(':') == std::string::npos ? v4 : v6).push_back(net);
        }
        for (const Strings* list : {&v4, &v6}) {
          for (const std::string& net : *list) item.cidrs.push_back(ip::CIDRFromNetIP(net::MustParseCIDR(net).ip));
        }
        for (const model::EndpointPort& port : ports) {
          if (rng() % 2) item.ports.push_back(port);
        }
        wep.labels = stdx::uniquelabels::Make(item.labels);
        if (!v4.empty()) wep.ipv4Nets = Nets(v4);
        if (!v6.empty()) wep.ipv6Nets = Nets(v6);
        if (!item.ports.empty()) wep.ports = item.ports;
        if (!item.parents.empty()) wep.profileIDs = item.parents;
        // The endpoint was given the raw list, repeats included; the model alone gets the
        // shortened one, which shows that repeats make no difference to the index.
        item.parents = dedupe(item.parents);
        root.OnUpdate(Put(key, model::Value::Make(wep)));
        state.items.insert_or_assign(key.String(), item);
      }
    } else if (op == 4) {
      model::HostEndpointKey key{rng() % 2 ? "local" : "remote", "eth" + std::to_string(rng() % 2)};
      if (rng() % 5 == 0) {
        root.OnUpdate(Deletion(key));
        state.items.erase(key.String());
      } else {
        model::HostEndpoint hep;
        ItemState item{randomLabels(), {}, {}, randomParents()};
        Strings v4, v6;
        // Zero to two addresses. A host endpoint without any may match a selector and still
        // contribute no member.
        for (int i = rng() % 3; i > 0; --i) {
          const std::string& addr = pick(hepAddrs);
          (addr.find(':') == std::string::npos ? v4 : v6).push_back(addr);
        }
        for (const Strings* list : {&v4, &v6}) {
          for (const std::string& addr : *list) item.cidrs.push_back(ip::MustParseCIDROrIP(addr));
        }
        if (rng() % 2) item.ports.push_back(ports[0]);
        hep.labels = stdx::uniquelabels::Make(item.labels);
        if (!v4.empty()) hep.expectedIPv4Addrs = IPs(v4);
        if (!v6.empty()) hep.expectedIPv6Addrs = IPs(v6);
        if (!item.ports.empty()) hep.ports = item.ports;
        if (!item.parents.empty()) hep.profileIDs = item.parents;
        item.parents = dedupe(item.parents);
        root.OnUpdate(Put(key, model::Value::Make(hep)));
        state.items.insert_or_assign(key.String(), item);
      }
    } else if (op <= 6) {
      model::NetworkSetKey key{"ns" + std::to_string(rng() % 3)};
      if (rng() % 5 == 0) {
        root.OnUpdate(Deletion(key));
        state.items.erase(key.String());
      } else {
        model::NetworkSet set;
        ItemState item{randomLabels(), {}, {}, randomParents()};
        Strings nets;
        // The same network can be drawn twice; the expected members still hold it once.
        for (int i = rng() % 3; i > 0; --i) nets.push_back(pick(setNets));
        for (const std::string& text : nets) {
          if (text == "0.0.0.0/0") {
            item.cidrs.push_back(ip::MustParseCIDROrIP("0.0.0.0/1"));
            item.cidrs.push_back(ip::MustParseCIDROrIP("128.0.0.0/1"));
          } else if (text == "::/0") {
            item.cidrs.push_back(ip::MustParseCIDROrIP("::/1"));
            item.cidrs.push_back(ip::MustParseCIDROrIP("8000::/1"));
          } else {
            item.cidrs.push_back(*ip::CIDRFromIPNet(net::MustParseCIDR(text).Network()));
          }
        }
        set.labels = stdx::uniquelabels::Make(item.labels);
        if (!nets.empty()) set.nets = Nets(nets);
        if (!item.parents.empty()) set.profileIDs = item.parents;
        item.parents = dedupe(item.parents);
        root.OnUpdate(Put(key, model::Value::Make(set)));
        state.items.insert_or_assign(key.String(), item);
      }
    } else {
      const std::string id = "p" + std::to_string(rng() % 3);
      if (rng() % 3 == 0) {
        root.OnUpdate(Deletion(ProfileKey(id)));
        state.profiles.erase(id);
      } else {
        Labels labels = randomLabels();
        root.OnUpdate(ProfileUpdate(id, labels));
        state.profiles[id] = labels;
      }
    }
    // An ASSERT inside a callback returns from that lambda only, so the failure has to be looked
    // for here to stop the run at the step that caused it.
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(index.CheckInvariantsForTest(), "") << "step " << step;
    // Walks the sets that exist now. A set that has had no events gets an empty shadow entry here,
    // which equals an empty expectation.
    for (const auto& [id, members] : Recompute(state, suppress)) {
      ASSERT_EQ(shadow[id], members) << "step " << step << " set " << id << " (" << state.sets[id].selector << ")";
    }
  }
}

// Without suppression, every matching address is expected, including those inside a wider network
// of the same set.
TEST(SelectorAndNamedPortIndex, IncrementalMembersEqualARecomputation) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  for (uint32_t seed : {46u, 4601u, 4602u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunModel(false, seed);
  }
}

// With suppression, adding or removing a network must also withdraw or restore the addresses it
// covers, which the step-by-step comparison checks.
TEST(SelectorAndNamedPortIndex, IncrementalVisibleMembersEqualARecomputationWithSuppression) {
  tests::LogCapture logs;  // every level: the debug lines are built and written too
  for (uint32_t seed : {46u, 4611u, 4612u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunModel(true, seed);
  }
}

}  // namespace
}  // namespace nerova::tovak::labelindex
