#include "tovak/labelindex/selector_index.h"

#include "lib/selector/selector.h"
#include "lib/std/uniquelabels/map.h"
#include "tovak/ip/addr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

selector::SelectorConstPtr Sel(std::string_view text) {
  auto sel = selector::Parse(text);
  EXPECT_TRUE(sel) << text;
  return sel ? *sel : selector::MatchNothing();
}

// What the test knows of one endpoint, to recompute its members from scratch.
struct EndpointState {
  Labels labels;
  std::vector<std::string> nets;
  std::vector<model::EndpointPort> ports;
  std::vector<std::string> parents;
};

struct IPSetState {
  std::string selector;
  Protocol protocol;
  std::string port;
};

// Members of every active set from the current state alone.
std::map<std::string, std::set<std::string>> Recompute(const std::map<std::string, std::pair<EndpointOrSetKey, EndpointState>>& endpoints,
                                                       const std::map<std::string, Labels>& profiles,
                                                       const std::map<std::string, IPSetState>& sets) {
  std::map<std::string, std::set<std::string>> want;
  for (const auto& [id, set] : sets) {
    std::set<std::string>& members = want[id];
    auto sel = Sel(set.selector);
    for (const auto& [text, entry] : endpoints) {
      const EndpointState& ep = entry.second;
      Labels effective = ep.labels;
      for (const std::string& parent : ep.parents) {
        if (auto p = profiles.find(parent); p != profiles.end()) {
          for (const auto& [name, value] : p->second) {
            effective.try_emplace(name, value);
          }
        }
      }
      if (!sel->Evaluate(effective)) {
        continue;
      }
      for (const std::string& net : ep.nets) {
        const ip::CIDR cidr = ip::MustParseCIDROrIP(net);
        if (set.protocol == Protocol::kNone) {
          members.insert(IPSetMember(ipsetmember::MakeCIDROrIPOnly(cidr)).ToProtobufFormat());
          continue;
        }
        for (const model::EndpointPort& port : ep.ports) {
          if (port.name == set.port && ipsetmember::MatchesModelProtocol(set.protocol, port.protocol)) {
            members.insert(ipsetmember::MakeIPPortProto(cidr.Addr(), port.port, ipsetmember::ProtocolFrom(port.protocol)).ToProtobufFormat());
          }
        }
      }
    }
  }
  return want;
}

TEST(SelectorAndNamedPortIndexTest, IncrementalMembersEqualARecomputation) {
  std::mt19937 rng(46);
  SelectorAndNamedPortIndex index;
  std::map<std::string, std::set<std::string>> shadow;
  index.OnMemberAdded = [&](const std::string& id, const IPSetMember& m) {
    ASSERT_TRUE(shadow[id].insert(m.ToProtobufFormat()).second) << "added twice: " << m.ToProtobufFormat();
  };
  index.OnMemberRemoved = [&](const std::string& id, const IPSetMember& m) {
    ASSERT_EQ(shadow[id].erase(m.ToProtobufFormat()), 1u) << "removed absent: " << m.ToProtobufFormat();
  };
  const std::vector<std::string> selectors = {"all()", "app == 'web'", "has(env)", "env == 'prod' && app == 'db'",
                                              "!has(app)", "env in {'prod', 'dev'}"};
  const std::vector<std::string> addrs = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "fd00::1"};
  std::map<std::string, std::pair<EndpointOrSetKey, EndpointState>> endpoints;
  std::map<std::string, Labels> profiles;
  std::map<std::string, IPSetState> sets;
  auto randomLabels = [&] {
    Labels labels;
    if (rng() % 2) labels["app"] = rng() % 2 ? "web" : "db";
    if (rng() % 2) labels["env"] = rng() % 2 ? "prod" : "dev";
    return labels;
  };
  for (int step = 0; step < 500; ++step) {
    switch (rng() % 5) {
      case 0: {
        const std::string id = "s" + std::to_string(rng() % 4);
        if (rng() % 4 == 0) {
          index.DeleteIPSet(id);
          sets.erase(id);
          shadow.erase(id);
          break;
        }
        IPSetState set{selectors[rng() % selectors.size()], Protocol::kNone, ""};
        if (rng() % 2) {
          set.protocol = rng() % 2 ? Protocol::kTCP : Protocol::kAny;
          set.port = "web";
        }
        index.UpdateIPSet(id, Sel(set.selector), set.protocol, set.port);
        sets[id] = set;
        break;
      }
      case 1:
      case 2: {
        EndpointOrSetKey key(model::WorkloadEndpointKey{"h", "k8s", "w" + std::to_string(rng() % 6), "eth0"});
        if (rng() % 4 == 0) {
          index.DeleteEndpoint(key);
          endpoints.erase(key.String());
          break;
        }
        EndpointState ep{randomLabels(), {addrs[rng() % addrs.size()]}, {}, {}};
        if (rng() % 2) ep.nets.push_back(addrs[rng() % addrs.size()]);
        if (rng() % 2) ep.ports.push_back({"web", api::numorstring::Protocol::FromName("TCP"), 80});
        if (rng() % 2) ep.ports.push_back({"web", api::numorstring::Protocol::FromNumber(17), 80});
        for (int i = rng() % 3; i > 0; --i) ep.parents.push_back("p" + std::to_string(rng() % 3));
        std::vector<ip::CIDR> cidrs;
        for (const std::string& net : ep.nets) cidrs.push_back(ip::MustParseCIDROrIP(net));
        index.UpdateEndpointOrSet(key, stdx::uniquelabels::Make(ep.labels), cidrs, ep.ports,
                                  ep.parents);
        endpoints.insert_or_assign(key.String(), std::pair(key, ep));
        break;
      }
      default: {
        const std::string id = "p" + std::to_string(rng() % 3);
        if (rng() % 3 == 0) {
          index.DeleteParentLabels(id);
          profiles.erase(id);
        } else {
          Labels labels = randomLabels();
          index.UpdateParentLabels(id, labels);
          profiles[id] = labels;
        }
      }
    }
    if (HasFatalFailure()) return;
    auto want = Recompute(endpoints, profiles, sets);
    for (const auto& [id, members] : want) {
      ASSERT_EQ(shadow[id], members) << "step " << step << " set " << id;
    }
  }
}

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

std::vector<ip::CIDR> Cidrs(std::initializer_list<const char*> texts) {
  std::vector<ip::CIDR> cidrs;
  for (const char* text : texts) cidrs.push_back(ip::MustParseCIDROrIP(text));
  return cidrs;
}

EndpointOrSetKey Wep(const std::string& name) { return model::WorkloadEndpointKey{"h", "k8s", name, "eth0"}; }

TEST(SelectorAndNamedPortIndexTest, SharedMembersAreReportedOnceAndNamedPortsByProtocol) {
  SelectorAndNamedPortIndex index;
  Events events(index);
  const auto web = stdx::uniquelabels::Make(Labels{{"app", "web"}});
  index.UpdateIPSet("s:web", Sel("app == 'web'"), Protocol::kNone, "");
  index.UpdateEndpointOrSet(Wep("a"), web, Cidrs({"10.0.0.5", "fd00::5"}), {}, {});
  EXPECT_THAT(events.Take(), testing::UnorderedElementsAre("+s:web 10.0.0.5/32", "+s:web fd00::5/128"));
  index.UpdateEndpointOrSet(Wep("b"), web, Cidrs({"10.0.0.5"}), {}, {});
  EXPECT_THAT(events.Take(), testing::IsEmpty());
  // An unrelated label change keeps every member in place.
  index.UpdateEndpointOrSet(Wep("b"), stdx::uniquelabels::Make(Labels{{"app", "web"}, {"x", "1"}}), Cidrs({"10.0.0.5"}), {}, {});
  EXPECT_THAT(events.Take(), testing::IsEmpty());
  index.DeleteEndpoint(Wep("a"));
  EXPECT_THAT(events.Take(), testing::ElementsAre("-s:web fd00::5/128"));
  index.DeleteEndpoint(Wep("b"));
  EXPECT_THAT(events.Take(), testing::ElementsAre("-s:web 10.0.0.5/32"));

  const std::vector<model::EndpointPort> ports = {
      {"web", api::numorstring::Protocol::FromName("TCP"), 8080},
      {"web", api::numorstring::Protocol::FromName("UDP"), 8080},
      {"metrics", api::numorstring::Protocol::FromName("TCP"), 9090},
  };
  index.UpdateEndpointOrSet(Wep("c"), web, Cidrs({"10.0.0.5", "10.0.0.6"}), ports, {});
  events.Take();
  index.UpdateIPSet("n:tcp", Sel("app == 'web'"), Protocol::kTCP, "web");
  EXPECT_THAT(events.Take(), testing::UnorderedElementsAre("+n:tcp 10.0.0.5,tcp:8080", "+n:tcp 10.0.0.6,tcp:8080"));
  index.UpdateIPSet("n:any", Sel("app == 'web'"), Protocol::kAny, "web");
  EXPECT_THAT(events.Take(), testing::UnorderedElementsAre("+n:any 10.0.0.5,tcp:8080", "+n:any 10.0.0.6,tcp:8080",
                                                           "+n:any 10.0.0.5,udp:8080", "+n:any 10.0.0.6,udp:8080"));
  // Redefining a set withdraws its members first; deleting one emits nothing.
  index.UpdateIPSet("n:tcp", Sel("app == 'db'"), Protocol::kTCP, "web");
  EXPECT_THAT(events.Take(), testing::UnorderedElementsAre("-n:tcp 10.0.0.5,tcp:8080", "-n:tcp 10.0.0.6,tcp:8080"));
  index.DeleteIPSet("n:any");
  EXPECT_THAT(events.Take(), testing::IsEmpty());
}

}  // namespace
}  // namespace nerova::tovak::labelindex
