#include "tovak/labelindex/selector_index.h"

#include "api/profile.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/prometheus/registry.h"
#include "lib/selector/selector.h"
#include "lib/std/clock/fake_clock.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tovak/dispatcher/dispatcher.h"
#include "tovak/ip/addr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::labelindex {
namespace {

namespace model = backend::model;
using Labels = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

selector::SelectorConstPtr Sel(std::string_view text) {
  auto sel = selector::Parse(text);
  EXPECT_TRUE(sel) << text;
  return sel ? *sel : selector::MatchNothing();
}

backend::api::Update Put(model::Key key, model::Value value) {
  backend::api::Update u;
  u.key = std::move(key);
  u.value = std::move(value);
  u.updateType = backend::api::UpdateType::kUpdated;
  return u;
}

backend::api::Update Deletion(model::Key key) {
  backend::api::Update u;
  u.key = std::move(key);
  u.updateType = backend::api::UpdateType::kDeleted;
  return u;
}

model::Key ProfileKey(const std::string& name) {
  return model::ResourceKey{.name = name, .namespaceName = "", .kind = std::string(model::kKindProfile)};
}

backend::api::Update ProfileUpdate(const std::string& name, const Labels& labels) {
  api::Profile profile;
  profile.spec.labelsToApply = labels;
  return Put(ProfileKey(name), model::Value::Make(profile));
}

std::vector<net::IPNet> Nets(const Strings& texts) {
  std::vector<net::IPNet> nets;
  for (const std::string& text : texts) nets.push_back(net::MustParseCIDR(text));
  return nets;
}

std::vector<net::IP> IPs(const Strings& texts) {
  std::vector<net::IP> ips;
  for (const std::string& text : texts) ips.push_back(net::MustParseIP(text));
  return ips;
}

model::EndpointPort Port(std::string name, api::numorstring::Protocol protocol, uint16_t port) {
  return model::EndpointPort{std::move(name), protocol, port};
}

const api::numorstring::Protocol kTCP = api::numorstring::Protocol::FromName("TCP");
const api::numorstring::Protocol kUDP = api::numorstring::Protocol::FromName("UDP");

// Records every event as "+set member" or "-set member".
struct Events {
  std::vector<std::string> seen;
  explicit Events(SelectorAndNamedPortIndex& index) {
    index.OnMemberAdded = [this](const std::string& id, const IPSetMember& m) {
      seen.push_back("+" + id + " " + m.ToProtobufFormat());
    };
    index.OnMemberRemoved = [this](const std::string& id, const IPSetMember& m) {
      seen.push_back("-" + id + " " + m.ToProtobufFormat());
    };
  }
  std::vector<std::string> Take() { return std::exchange(seen, {}); }
};

// ---------------------------------------------------------------------------------------
// The model test: random histories over small universes, fed through the dispatcher, against
// a recomputation of every active set from the current state alone.

// What the test knows of one endpoint or network set.
struct ItemState {
  Labels labels;
  std::vector<ip::CIDR> cidrs;  // as the set should see them
  std::vector<model::EndpointPort> ports;
  Strings parents;
};

struct IPSetState {
  std::string selector;
  Protocol protocol;
  std::string port;
};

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
    std::set<IPSetMember> members;
    auto sel = Sel(set.selector);
    for (const auto& [key, item] : state.items) {
      Labels effective = item.labels;
      for (const std::string& parent : item.parents) {
        if (auto p = state.profiles.find(parent); p != state.profiles.end()) {
          for (const auto& [name, value] : p->second) effective.try_emplace(name, value);
        }
      }
      if (!sel->Evaluate(effective)) continue;
      for (const ip::CIDR& cidr : item.cidrs) {
        if (set.protocol == Protocol::kNone) {
          members.insert(IPSetMember(ipsetmember::MakeCIDROrIPOnly(cidr)));
          continue;
        }
        for (const model::EndpointPort& port : item.ports) {
          if (port.name == set.port && ipsetmember::MatchesModelProtocol(set.protocol, port.protocol)) {
            members.insert(ipsetmember::MakeIPPortProto(cidr.Addr(), port.port, ipsetmember::ProtocolFrom(port.protocol)));
          }
        }
      }
    }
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

void RunModel(bool suppress, uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](const auto& options) -> const auto& { return options[rng() % options.size()]; };
  SelectorAndNamedPortIndex index({.suppressOverlaps = suppress});
  dispatcher::Dispatcher root;
  index.RegisterWith(root);
  std::map<std::string, std::set<std::string>> shadow;
  index.OnMemberAdded = [&](const std::string& id, const IPSetMember& m) {
    ASSERT_TRUE(shadow[id].insert(m.ToProtobufFormat()).second) << "added twice: " << id << " " << m.ToProtobufFormat();
  };
  index.OnMemberRemoved = [&](const std::string& id, const IPSetMember& m) {
    ASSERT_EQ(shadow[id].erase(m.ToProtobufFormat()), 1u) << "removed absent: " << id << " " << m.ToProtobufFormat();
  };
  const Strings selectors = {"all()", "app == 'web'", "has(env)", "env == 'prod' && app == 'db'", "!has(app)",
                             "env in {'prod', 'dev'}", "role == 'edge'"};
  // Workload addresses, written with prefix lengths that must play no part.
  const Strings wepNets = {"10.0.0.1/32", "10.0.0.2/24", "10.0.1.1/32", "fd00::1/128", "fd00::2/64"};
  const Strings hepAddrs = {"10.0.0.1", "10.0.1.1", "10.9.0.1", "fd00::1"};
  // Network-set entries: host bits to clear, /0 in both versions, overlaps with endpoints.
  const Strings setNets = {"10.0.0.7/24", "10.0.0.0/16", "0.0.0.0/0", "::/0", "fd00::/64", "10.0.0.1/32", "10.0.1.0/24"};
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
    for (int i = rng() % 4; i > 0; --i) parents.push_back("p" + std::to_string(rng() % 3));
    return parents;
  };
  auto dedupe = [](const Strings& ids) {
    Strings out;
    for (const std::string& id : ids) {
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
  };
  ModelState state;
  for (int step = 0; step < 1500; ++step) {
    const unsigned op = rng() % 10;
    if (op == 0) {
      const std::string id = "s" + std::to_string(rng() % 5);
      if (rng() % 4 == 0) {
        index.DeleteIPSet(id);
        state.sets.erase(id);
        shadow.erase(id);
      } else {
        IPSetState set{pick(selectors), Protocol::kNone, ""};
        if (rng() % 3 == 0) std::tie(set.protocol, set.port) = pick(namedPorts);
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
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(index.CheckInvariantsForTest(), "") << "step " << step;
    for (const auto& [id, members] : Recompute(state, suppress)) {
      ASSERT_EQ(shadow[id], members) << "step " << step << " set " << id << " (" << state.sets[id].selector << ")";
    }
  }
}

TEST(SelectorAndNamedPortIndex, IncrementalMembersEqualARecomputation) {
  platform::log::SetLevel(platform::log::Level::kWarning);
  for (uint32_t seed : {46u, 4601u, 4602u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunModel(false, seed);
  }
}

TEST(SelectorAndNamedPortIndex, IncrementalVisibleMembersEqualARecomputationWithSuppression) {
  tests::LogCapture logs;  // every level: the debug lines are built and written too
  for (uint32_t seed : {46u, 4611u, 4612u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunModel(true, seed);
  }
}

// ---------------------------------------------------------------------------------------
// Members of single sets.

std::vector<ip::CIDR> Cidrs(std::initializer_list<const char*> texts) {
  std::vector<ip::CIDR> cidrs;
  for (const char* text : texts) cidrs.push_back(ip::MustParseCIDROrIP(text));
  return cidrs;
}

EndpointOrSetKey Wep(const std::string& name) { return model::WorkloadEndpointKey{"h", "k8s", name, "eth0"}; }

TEST(SelectorAndNamedPortIndex, SharedMembersAreReportedOnceAndNamedPortsByProtocol) {
  SelectorAndNamedPortIndex index;
  Events events(index);
  const auto web = stdx::uniquelabels::Make(Labels{{"app", "web"}});
  index.UpdateIPSet("s:web", Sel("app == 'web'"), Protocol::kNone, "");
  index.UpdateEndpointOrSet(Wep("a"), web, Cidrs({"10.0.0.5", "fd00::5"}), {}, {});
  EXPECT_THAT(events.Take(), UnorderedElementsAre("+s:web 10.0.0.5/32", "+s:web fd00::5/128"));
  index.UpdateEndpointOrSet(Wep("b"), web, Cidrs({"10.0.0.5"}), {}, {});
  EXPECT_THAT(events.Take(), IsEmpty());
  // An unrelated label change keeps every member in place.
  index.UpdateEndpointOrSet(Wep("b"), stdx::uniquelabels::Make(Labels{{"app", "web"}, {"x", "1"}}), Cidrs({"10.0.0.5"}), {}, {});
  EXPECT_THAT(events.Take(), IsEmpty());
  index.DeleteEndpoint(Wep("a"));
  EXPECT_THAT(events.Take(), ElementsAre("-s:web fd00::5/128"));
  index.DeleteEndpoint(Wep("b"));
  EXPECT_THAT(events.Take(), ElementsAre("-s:web 10.0.0.5/32"));

  const std::vector<model::EndpointPort> ports = {Port("web", kTCP, 8080), Port("web", kUDP, 8080),
                                                  Port("metrics", kTCP, 9090)};
  index.UpdateEndpointOrSet(Wep("c"), web, Cidrs({"10.0.0.5", "10.0.0.6"}), ports, {});
  events.Take();
  index.UpdateIPSet("n:tcp", Sel("app == 'web'"), Protocol::kTCP, "web");
  EXPECT_THAT(events.Take(), UnorderedElementsAre("+n:tcp 10.0.0.5,tcp:8080", "+n:tcp 10.0.0.6,tcp:8080"));
  index.UpdateIPSet("n:any", Sel("app == 'web'"), Protocol::kAny, "web");
  EXPECT_THAT(events.Take(), UnorderedElementsAre("+n:any 10.0.0.5,tcp:8080", "+n:any 10.0.0.6,tcp:8080",
                                                  "+n:any 10.0.0.5,udp:8080", "+n:any 10.0.0.6,udp:8080"));
  // The same definition again does nothing; a new one withdraws every member first; deleting
  // a set emits nothing.
  index.UpdateIPSet("n:tcp", Sel("app == 'web'"), Protocol::kTCP, "web");
  EXPECT_THAT(events.Take(), IsEmpty());
  {
    tests::LogCapture logs;
    index.UpdateIPSet("n:tcp", Sel("app == 'db'"), Protocol::kTCP, "web");
    EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "IP set selector or named port changed for existing ID."));
  }
  EXPECT_THAT(events.Take(), UnorderedElementsAre("-n:tcp 10.0.0.5,tcp:8080", "-n:tcp 10.0.0.6,tcp:8080"));
  index.DeleteIPSet("n:any");
  EXPECT_THAT(events.Take(), IsEmpty());
  tests::LogCapture logs;
  index.DeleteIPSet("n:any");
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Delete of unknown IP set, ignoring"));
}

// Datastore updates reach the index by key type, with each kind's addresses.
TEST(SelectorAndNamedPortIndex, RoutesEndpointsNetworkSetsAndProfiles) {
  SelectorAndNamedPortIndex index;
  dispatcher::Dispatcher root;
  index.RegisterWith(root);
  for (const model::Key& key : {model::Key(model::ResourceKey{}), model::Key(model::WorkloadEndpointKey{}),
                                model::Key(model::HostEndpointKey{}), model::Key(model::NetworkSetKey{})}) {
    EXPECT_EQ(root.NumHandlers(key), 1u) << key.String();
  }
  Events events(index);
  index.UpdateIPSet("s", Sel("role == 'x'"), Protocol::kNone, "");
  index.UpdateIPSet("n", Sel("role == 'x'"), Protocol::kAny, "web");

  model::WorkloadEndpoint wep;
  wep.labels = stdx::uniquelabels::Make(Labels{{"role", "x"}});
  wep.ipv4Nets = Nets({"10.0.0.5/24"});  // the address counts, not the network
  wep.ipv6Nets = Nets({"fd00::5/64"});
  wep.ports = std::vector{Port("web", kTCP, 80)};
  const model::WorkloadEndpointKey wepKey{"h", "k8s", "w", "eth0"};
  root.OnUpdate(Put(wepKey, model::Value::Make(wep)));
  EXPECT_THAT(events.Take(), UnorderedElementsAre("+s 10.0.0.5/32", "+s fd00::5/128", "+n 10.0.0.5,tcp:80",
                                                  "+n fd00::5,tcp:80"));

  model::HostEndpoint hep;
  hep.expectedIPv4Addrs = IPs({"192.168.0.1"});
  hep.expectedIPv6Addrs = IPs({"fd01::1"});
  hep.profileIDs = Strings{"prof"};
  const model::HostEndpointKey hepKey{"h", "eth1"};
  root.OnUpdate(Put(hepKey, model::Value::Make(hep)));
  EXPECT_THAT(events.Take(), IsEmpty());
  // Profile labels are inherited; other resources pass by.
  root.OnUpdate(ProfileUpdate("prof", {{"role", "x"}}));
  EXPECT_THAT(events.Take(), UnorderedElementsAre("+s 192.168.0.1/32", "+s fd01::1/128"));
  root.OnUpdate(Put(model::ResourceKey{.name = "prof", .namespaceName = "", .kind = "Tier"}, model::Value::Make(model::Tier{})));
  EXPECT_THAT(events.Take(), IsEmpty());
  root.OnUpdate(Deletion(ProfileKey("prof")));
  EXPECT_THAT(events.Take(), UnorderedElementsAre("-s 192.168.0.1/32", "-s fd01::1/128"));

  // Network sets: host bits cleared, /0 as two halves in its place, never in a named-port set.
  model::NetworkSet set;
  set.labels = stdx::uniquelabels::Make(Labels{{"role", "x"}});
  set.nets = Nets({"10.1.2.3/16", "0.0.0.0/0", "::/0", "fd02::1/128"});
  root.OnUpdate(Put(model::NetworkSetKey{"ns"}, model::Value::Make(set)));
  EXPECT_THAT(events.Take(), UnorderedElementsAre("+s 10.1.0.0/16", "+s 0.0.0.0/1", "+s 128.0.0.0/1", "+s ::/1",
                                                  "+s 8000::/1", "+s fd02::1/128"));
  EXPECT_THAT(NetworkSetCIDRs(*set.nets), ElementsAre(ip::MustParseCIDROrIP("10.1.0.0/16"), ip::MustParseCIDROrIP("0.0.0.0/1"),
                                                      ip::MustParseCIDROrIP("128.0.0.0/1"), ip::MustParseCIDROrIP("::/1"),
                                                      ip::MustParseCIDROrIP("8000::/1"), ip::MustParseCIDROrIP("fd02::1/128")));

  root.OnUpdate(Deletion(model::NetworkSetKey{"ns"}));
  root.OnUpdate(Deletion(hepKey));
  root.OnUpdate(Deletion(wepKey));
  EXPECT_THAT(events.Take(), UnorderedElementsAre("-s 10.1.0.0/16", "-s 0.0.0.0/1", "-s 128.0.0.0/1", "-s ::/1",
                                                  "-s 8000::/1", "-s fd02::1/128", "-s 10.0.0.5/32", "-s fd00::5/128",
                                                  "-n 10.0.0.5,tcp:80", "-n fd00::5,tcp:80"));
}

TEST(SelectorAndNamedPortIndex, ProfileLabelsAreInheritedInListOrder) {
  SelectorAndNamedPortIndex index;
  Events events(index);
  index.UpdateIPSet("s", Sel("env == 'prod'"), Protocol::kNone, "");
  index.UpdateParentLabels("a", Labels{{"env", "prod"}});
  index.UpdateParentLabels("b", Labels{{"env", "dev"}});
  index.UpdateEndpointOrSet(Wep("x"), {}, Cidrs({"10.0.0.1"}), {}, {"a", "b"});
  index.UpdateEndpointOrSet(Wep("y"), {}, Cidrs({"10.0.0.2"}), {}, {"b", "a", "b"});
  index.UpdateEndpointOrSet(Wep("z"), stdx::uniquelabels::Make(Labels{{"env", "dev"}}), Cidrs({"10.0.0.3"}), {}, {"a"});
  EXPECT_THAT(events.Take(), ElementsAre("+s 10.0.0.1/32"));
  index.UpdateParentLabels("a", Labels{{"env", "test"}});
  EXPECT_THAT(events.Take(), ElementsAre("-s 10.0.0.1/32"));
  index.UpdateParentLabels("a", Labels{{"env", "prod"}});
  EXPECT_THAT(events.Take(), ElementsAre("+s 10.0.0.1/32"));
  index.DeleteParentLabels("a");
  EXPECT_THAT(events.Take(), ElementsAre("-s 10.0.0.1/32"));
}

// With suppression on, a network hides the addresses inside it for as long as it is there.
TEST(SelectorAndNamedPortIndex, OverlapSuppression) {
  for (bool suppress : {true, false}) {
    SCOPED_TRACE(suppress ? "suppression on" : "suppression off");
    SelectorAndNamedPortIndex index({.suppressOverlaps = suppress});
    Events events(index);
    index.UpdateIPSet("s", Sel("all()"), Protocol::kNone, "");
    const EndpointOrSetKey set(model::NetworkSetKey{"ns"});
    index.UpdateEndpointOrSet(set, {}, Cidrs({"10.0.0.0/16"}), {}, {});
    index.UpdateEndpointOrSet(Wep("a"), {}, Cidrs({"10.0.1.5"}), {}, {});
    if (suppress) {
      EXPECT_THAT(events.Take(), ElementsAre("+s 10.0.0.0/16"));
    } else {
      EXPECT_THAT(events.Take(), ElementsAre("+s 10.0.0.0/16", "+s 10.0.1.5/32"));
    }
    index.DeleteEndpoint(set);
    if (suppress) {
      EXPECT_THAT(events.Take(), ElementsAre("-s 10.0.0.0/16", "+s 10.0.1.5/32"));
    } else {
      EXPECT_THAT(events.Take(), ElementsAre("-s 10.0.0.0/16"));
    }
    // A wider network arriving withdraws what it covers; a redefinition withdraws only the
    // visible members, and the set starts again from nothing.
    index.UpdateEndpointOrSet(set, {}, Cidrs({"10.0.0.0/8"}), {}, {});
    if (suppress) {
      EXPECT_THAT(events.Take(), ElementsAre("+s 10.0.0.0/8", "-s 10.0.1.5/32"));
    } else {
      EXPECT_THAT(events.Take(), ElementsAre("+s 10.0.0.0/8"));
    }
    index.UpdateIPSet("s", Sel("has(x)"), Protocol::kNone, "");
    if (suppress) {
      EXPECT_THAT(events.Take(), ElementsAre("-s 10.0.0.0/8"));
    } else {
      EXPECT_THAT(events.Take(), UnorderedElementsAre("-s 10.0.0.0/8", "-s 10.0.1.5/32"));
    }
    index.UpdateIPSet("s", Sel("all()"), Protocol::kNone, "");
    std::set<std::string> visible;
    for (const std::string& e : events.Take()) {
      if (e[0] == '+') {
        EXPECT_TRUE(visible.insert(e.substr(1)).second) << e;
      } else {
        EXPECT_EQ(visible.erase(e.substr(1)), 1u) << e;
      }
    }
    if (suppress) {
      EXPECT_THAT(visible, ElementsAre("s 10.0.0.0/8"));
    } else {
      EXPECT_THAT(visible, ElementsAre("s 10.0.0.0/8", "s 10.0.1.5/32"));
    }
  }
}

// The liveness report during scans: the first candidate reports, then at most once per 100 ms.
TEST(SelectorAndNamedPortIndex, ReportsLivenessAtMostEvery100ms) {
  stdx::clock::FakeClock clock;
  SelectorAndNamedPortIndex index({.clock = &clock});
  int alive = 0;
  index.OnAlive = [&] { ++alive; };
  for (int i = 0; i < 5; ++i) {
    index.UpdateEndpointOrSet(Wep("w" + std::to_string(i)), {}, Cidrs({"10.0.0.1"}), {}, {});
  }
  EXPECT_EQ(alive, 0) << "no set to scan against";
  index.UpdateIPSet("a", Sel("all()"), Protocol::kNone, "");
  EXPECT_EQ(alive, 1) << "five candidates, one report";
  clock.Advance(std::chrono::milliseconds(99));
  index.UpdateIPSet("b", Sel("all()"), Protocol::kNone, "");
  index.UpdateEndpointOrSet(Wep("w0"), {}, Cidrs({"10.0.0.2"}), {}, {});
  index.DeleteIPSet("b");
  EXPECT_EQ(alive, 1);
  clock.Advance(std::chrono::milliseconds(1));
  index.UpdateEndpointOrSet(Wep("w0"), {}, Cidrs({"10.0.0.3"}), {}, {});
  EXPECT_EQ(alive, 2);
  clock.Advance(std::chrono::milliseconds(100));
  index.DeleteIPSet("a");
  EXPECT_EQ(alive, 3);
}

// ---------------------------------------------------------------------------------------
// Metrics and scan strategies.

double CounterValue(::prometheus::Family<::prometheus::Counter>* family, const std::string& strategy) {
  return family->Add({{"strategy", strategy}}).Value();
}

// An index with its own registry, for counting.
struct MeteredIndex {
  prometheus::Registry registry;
  std::shared_ptr<const LabelIndexMetrics> metrics = *RegisterMetrics(registry);
  SelectorAndNamedPortIndex index{{.metrics = metrics}};

  // The strategy counts an UpdateIPSet adds, as "name=count" for each strategy counted.
  std::vector<std::string> StrategiesOf(const std::string& selectorText) {
    static const Strings kNames = {"endpoint-full-scan", "endpoint-label-name", "endpoint-single-value",
                                   "endpoint-multi-value", "endpoint-no-match", "parent-full-scan",
                                   "parent-label-name", "parent-single-value", "parent-multi-value"};
    std::map<std::string, double> before;
    for (const std::string& name : kNames) before[name] = CounterValue(metrics->strategyEvals, name);
    index.UpdateIPSet("probe", Sel(selectorText), Protocol::kNone, "");
    std::vector<std::string> counted;
    for (const std::string& name : kNames) {
      const double delta = CounterValue(metrics->strategyEvals, name) - before[name];
      if (delta != 0) counted.push_back(name + "=" + std::to_string(static_cast<int>(delta)));
    }
    index.DeleteIPSet("probe");
    return counted;
  }
};

TEST(SelectorAndNamedPortIndex, CountsScanStrategies) {
  MeteredIndex m;
  tests::LogCapture quiet;  // the deletes' info lines
  m.index.UpdateParentLabels("pa", Labels{{"pns", "a"}, {"env", "prod"}});
  m.index.UpdateParentLabels("pb", Labels{{"pns", "b"}});
  m.index.UpdateEndpointOrSet(Wep("w1"), stdx::uniquelabels::Make(Labels{{"app", "web"}, {"env", "prod"}}),
                              Cidrs({"10.0.0.1"}), {}, {"pa", "pb"});
  m.index.UpdateEndpointOrSet(Wep("w2"), stdx::uniquelabels::Make(Labels{{"app", "db"}}), Cidrs({"10.0.0.2"}), {}, {"pa"});
  m.index.UpdateEndpointOrSet(Wep("w3"), stdx::uniquelabels::Make(Labels{{"app", "api"}}), Cidrs({"10.0.0.3"}), {}, {});
  m.index.UpdateEndpointOrSet(Wep("w4"), stdx::uniquelabels::Make(Labels{{"x", "1"}}), Cidrs({"10.0.0.4"}), {}, {});
  const struct {
    std::string selector;
    std::vector<std::string> counted;
  } cases[] = {
      {"all()", {"endpoint-full-scan=1"}},
      {"app == 'web'", {"endpoint-single-value=1"}},
      {"app in {'web', 'db'}", {"endpoint-multi-value=1"}},
      {"has(app)", {"endpoint-label-name=1"}},
      // Only profiles carry pns; w1 has two such profiles and is visited once.
      {"has(pns)", {"parent-label-name=1"}},
      {"pns == 'a'", {"parent-single-value=1"}},
      // Nothing can satisfy it: no scan at all.
      {"missing == 'x'", {}},
      {"app == 'nope'", {}},
      // On endpoints and profiles both: the label cannot narrow the scan.
      {"env == 'prod'", {"endpoint-full-scan=1"}},
      // The cheaper of two labels: x is on one endpoint, app on three.
      {"has(app) && x == '1'", {"endpoint-single-value=1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.StrategiesOf(c.selector), c.counted) << c.selector;
  }
}

// The parent estimate samples ten profiles and extrapolates: 25 profiles of two endpoints
// each estimate 50, 7 such profiles exactly 14. An equal endpoint estimate wins the tie.
TEST(SelectorAndNamedPortIndex, ParentEstimatesAndTheTieGoingToEndpoints) {
  for (int profiles : {25, 7}) {
    const int estimate = profiles == 25 ? 50 : 14;
    for (int tagged : {estimate, estimate + 1}) {
      SCOPED_TRACE(std::to_string(profiles) + " profiles, " + std::to_string(tagged) + " tagged endpoints");
      MeteredIndex m;
      tests::LogCapture quiet;
      for (int p = 0; p < profiles; ++p) {
        const std::string id = "grp" + std::to_string(p);
        m.index.UpdateParentLabels(id, Labels{{"grp", "g"}});
        for (int e = 0; e < 2; ++e) {
          m.index.UpdateEndpointOrSet(Wep(id + "-" + std::to_string(e)), {}, Cidrs({"10.0.0.1"}), {}, {id});
        }
      }
      for (int e = 0; e < tagged; ++e) {
        m.index.UpdateEndpointOrSet(Wep("tagged" + std::to_string(e)), stdx::uniquelabels::Make(Labels{{"team", "t"}}),
                                    Cidrs({"10.0.0.2"}), {}, {});
      }
      const std::string want = tagged == estimate ? "endpoint-single-value=1" : "parent-label-name=1";
      EXPECT_THAT(m.StrategiesOf("has(grp) && team == 't'"), ElementsAre(want));
    }
  }
}

TEST(SelectorAndNamedPortIndex, MaintainsItsMetrics) {
  MeteredIndex m;
  tests::LogCapture quiet;
  const auto web = stdx::uniquelabels::Make(Labels{{"app", "web"}});
  m.index.UpdateEndpointOrSet(Wep("a"), web, Cidrs({"10.0.0.1"}), {}, {});
  m.index.UpdateEndpointOrSet(Wep("b"), web, Cidrs({"10.0.0.2"}), {}, {});
  m.index.UpdateEndpointOrSet(EndpointOrSetKey(model::NetworkSetKey{"n"}), {}, Cidrs({"10.1.0.0/16"}), {}, {});
  EXPECT_EQ(m.metrics->numEndpoints->Value(), 3);
  m.index.DeleteEndpoint(Wep("b"));
  m.index.DeleteEndpoint(Wep("unknown"));
  EXPECT_EQ(m.metrics->numEndpoints->Value(), 2);

  m.index.UpdateIPSet("web", Sel("app == 'web'"), Protocol::kNone, "");
  m.index.UpdateIPSet("all", Sel("all()"), Protocol::kNone, "");
  m.index.UpdateIPSet("notweb", Sel("app != 'web'"), Protocol::kNone, "");
  // One evaluation per candidate: a (single value), a and n (full scan), then a (false) and n
  // (true, having no app label).
  EXPECT_EQ(m.metrics->selectorEvalsTrue->Value(), 4);
  EXPECT_EQ(m.metrics->selectorEvalsFalse->Value(), 1);
  EXPECT_EQ(m.metrics->activeSelectorsOptimized->Value(), 1);
  EXPECT_EQ(m.metrics->activeSelectorsUnoptimized->Value(), 2);
  m.index.DeleteIPSet("all");
  EXPECT_EQ(m.metrics->activeSelectorsUnoptimized->Value(), 1);
  EXPECT_EQ(CounterValue(m.metrics->strategyEvals, "endpoint-full-scan"), 3) << "two activations and a delete";

  const std::string scrape = m.registry.Scrape();
  for (const char* name : {"tovak_label_index_num_endpoints", "tovak_label_index_selector_evals",
                           "tovak_label_index_num_active_selectors", "tovak_label_index_strategy_evals"}) {
    EXPECT_NE(scrape.find(std::string("# TYPE ") + name), std::string::npos) << name << "\n" << scrape;
  }
  EXPECT_NE(scrape.find("tovak_label_index_selector_evals{result=\"true\"} 4"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("tovak_label_index_strategy_evals{strategy=\"endpoint-single-value\"} 1"), std::string::npos)
      << scrape;
  const bool havePromtool = tests::RunProcess({"promtool", "--version"}).value_or(tests::ProcessResult{}).exitCode == 0;
  NEROVA_REQUIRE(havePromtool, "promtool", "prometheus");
  auto check = tests::RunProcess({"promtool", "check", "metrics"}, {.stdinText = scrape});
  ASSERT_TRUE(check) << check.error();
  // Exit code 3: lint remarks only (the counters' names lack "_total"); 1 is an unreadable scrape.
  EXPECT_TRUE(check->exitCode == 0 || check->exitCode == 3) << check->out << check->err << "\n" << scrape;
  EXPECT_EQ((check->out + check->err).find("error"), std::string::npos) << check->out << check->err;

  // Each name is registered once per registry.
  EXPECT_FALSE(RegisterMetrics(m.registry));
}

}  // namespace
}  // namespace nerova::tovak::labelindex
