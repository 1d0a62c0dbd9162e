// Seeded random build-up and tear-down of pools, blocks, nodes and workloads: after every
// flush the routes the resolver has sent so far, applied in order, equal the routes a fresh
// resolver sends for the current inputs alone; once everything is deleted every route is
// withdrawn and the resolver holds nothing. A bookkeeping fault logs at panic level, which
// throws and fails the test.

#include "tests/support/calc/l3_route_resolver_testing.h"
#include "tests/support/calc/updates.h"
#include "tovak/calc/routes/l3_route_resolver.h"
#include "tovak/calc/routes/l3_route_resolver_wiring_testing.h"
#include "tovak/proto/messages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace routetesting;
using tests::calc::Deletion;

// Small address spaces, so that inputs share addresses and nest in each other's ranges.
const std::vector<std::string> kNodes = {kThisHost, "node2", "node3", "node4", "node5"};
const std::vector<std::string> kPoolCIDRs = {"10.0.0.0/16", "10.0.0.0/20",  "10.0.16.0/20",
                                             "10.1.0.0/16", "fd00::/48",    "fd00::/56"};
std::vector<std::string> BlockCIDRs() {
  std::vector<std::string> out;
  for (int i = 0; i < 6; ++i) {
    out.push_back(fmt::format("10.0.{}.{}/26", i / 2 * 16, i % 2 * 64));
  }
  out.push_back("10.1.0.0/26");
  for (int i = 0; i < 3; ++i) {
    out.push_back(fmt::format("fd00::{:x}/122", i * 64));
  }
  return out;
}
const std::vector<std::string> kBlockCIDRs = BlockCIDRs();
constexpr int kWorkloads = 8;

// Mirrors what the resolver under test has been told and not yet told to forget. Blocks and
// workloads are kept as whole updates, so a replay sends exactly what was sent before. A change
// made here without a matching Send, or the reverse, would break the comparison.
struct Inputs {
  std::map<std::string, PoolSpec> pools;
  std::map<std::string, NodeAddrs> nodes;
  std::map<std::string, backend::api::Update> blocks;
  std::map<int, backend::api::Update> workloads;

  bool Empty() const { return pools.empty() && nodes.empty() && blocks.empty() && workloads.empty(); }

  // Every input as an update, in the order given by shuffling with rng.
  std::vector<backend::api::Update> Updates(std::mt19937& rng) const {
    std::vector<backend::api::Update> out;
    for (const auto& [cidr, spec] : pools) {
      out.push_back(PoolPut(spec));
    }
    for (const auto& [name, addrs] : nodes) {
      out.push_back(NodePut(name, addrs));
    }
    for (const auto& [cidr, update] : blocks) {
      out.push_back(update);
    }
    for (const auto& [id, update] : workloads) {
      out.push_back(update);
    }
    // The replay order is random because the routes must depend on the inputs alone, not on the
    // order they came in.
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }
};

// Makes the random inputs. Choices, including the replay shuffles, draw from the one rng, so extra
// draws anywhere shift the rest of a seed's run.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng(seed) {}

  // The distribution includes both bounds, hence n - 1. n must be at least 1.
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool OneIn(int n) { return Below(n) == 0; }
  // Returns a reference into the vector, which must not be empty. With a temporary vector the
  // reference is good only within the same expression, so callers copy or concatenate at once.
  template <class T>
  const T& Pick(const std::vector<T>& from) {
    return from[Below(static_cast<int>(from.size()))];
  }

  std::string V4() {
    return Pick(std::vector<std::string>{fmt::format("10.0.{}.{}", Pick(std::vector<int>{0, 16, 32}), Below(8)),
                                         fmt::format("10.1.0.{}", Below(4)),
                                         fmt::format("192.168.{}.{}", 1 + Below(2), 1 + Below(4))});
  }
  // fd00::0 to fd00::7 lie in the first IPv6 block and fd00::40 to fd00::43 in the second; the
  // fd01 addresses are outside the pools.
  std::string V6() {
    return Pick(std::vector<std::string>{fmt::format("fd00::{:x}", Below(8)), fmt::format("fd00::4{:x}", Below(4)),
                                         fmt::format("fd01::{:x}", 1 + Below(4))});
  }
  std::string Maybe(std::string text) { return OneIn(2) ? std::move(text) : std::string(); }

  PoolSpec Pool(const std::string& cidr) {
    const std::vector<std::string> modes = {"", "always", "cross-subnet"};
    PoolSpec spec = PoolAt(cidr);
    spec.vxlanMode = Pick(modes);
    spec.ipipMode = Pick(modes);
    spec.nat = OneIn(2);
    // A quarter of the pools restrict their uses, and half of those allow load balancers alone, so
    // about one pool in eight is not for workloads.
    if (OneIn(4)) {
      spec.allowedUses = OneIn(2) ? std::vector<std::string>{"LoadBalancer"}
                                  : std::vector<std::string>{"Workload", "Tunnel"};
    }
    return spec;
  }

  NodeAddrs Node() {
    NodeAddrs a;
    // A third of the nodes get no BGP address here, and a quarter of the rest draw two empty ones:
    // 1/3 + 2/3 × 1/4, so half of all nodes depend on the list for a primary address.
    if (!OneIn(3)) {
      a.bgpV4 = Maybe(V4() + Pick(std::vector<std::string>{"/24", "/16", "/32"}));
      a.bgpV6 = Maybe(V6() + Pick(std::vector<std::string>{"/64", "/120", "/128"}));
      a.ipipV4 = Maybe(V4());
    }
    a.vxlanV4 = Maybe(V4());
    a.vxlanV6 = Maybe(V6());
    a.wireguardV4 = Maybe(V4());
    a.wireguardV6 = Maybe(V6());
    const std::vector<std::string> types = {"InternalIP", "ExternalIP", "Hostname"};
    for (int n = Below(4); n > 0; --n) {
      // One entry in eight is not an address, which takes the resolver through its warn-and-skip
      // path. The suffix follows the family, told by the colon.
      std::string addr = OneIn(8) ? "not-an-address" : OneIn(2) ? V4() : V6();
      a.listed.emplace_back(OneIn(3) ? addr + (addr.find(':') != std::string::npos ? "/64" : "/24") : addr,
                            Pick(types));
    }
    return a;
  }

  backend::api::Update Block(const std::string& cidr) {
    std::vector<std::string> owners = kNodes;
    owners.push_back("");  // an allocation that names no node
    const std::string host = OneIn(5) ? std::string() : Pick(kNodes);
    std::vector<std::pair<int, std::string>> allocations;
    for (int ordinal = 0; ordinal < 64; ++ordinal) {
      // About 64 / 8 = 8 ordinals are allocated. Half go to the block's host and half to a random
      // owner, which gives borrowed addresses and allocations without a node.
      if (OneIn(8)) {
        allocations.emplace_back(ordinal, OneIn(2) ? host : Pick(owners));
      }
    }
    return BlockPut(cidr, host, allocations);
  }

  backend::api::Update Workload(int id) {
    std::vector<std::string> nets;
    for (int n = Below(3); n > 0; --n) {
      nets.push_back(OneIn(2) ? V4() + "/32" : V6() + "/128");
    }
    if (OneIn(10)) {
      nets.push_back("10.0.0.4/30");
    }
    if (OneIn(20)) {
      // Unset addresses must give no route, so the fresh resolver and the tested one both have to
      // drop them.
      nets.push_back(OneIn(2) ? "0.0.0.0/32" : "::/128");
    }
    // This host gets 1/2 + 1/2 × 1/5, or 60%, of the workloads, since with blocks as the source
    // other nodes' workloads give no routes of their own.
    return WepPut(OneIn(2) ? kThisHost : Pick(kNodes), fmt::format("w{}", id), nets);
  }

  std::mt19937 rng;
};

// The routes held after applying a flush's messages in order: destination → message text.
using RouteSet = std::map<std::string, std::string>;

// Plays the receiver's part: an update replaces the route of its destination, and a removal must
// hit a route that is held, or the test fails.
void Apply(RouteSet& held, const std::vector<Event>& events) {
  for (const Event& e : events) {
    if (const auto* update = std::get_if<EventOf<pb::RouteUpdate>>(&e)) {
      held[(*update)->dst()] = (*update)->ShortDebugString();
    } else if (const auto* remove = std::get_if<EventOf<pb::RouteRemove>>(&e)) {
      EXPECT_TRUE(held.erase((*remove)->dst())) << "withdrawn but never sent: " << (*remove)->dst();
    }
  }
}

// Empty when the two sets are equal. Otherwise it names routes that should be gone, routes whose
// text differs, and routes that were not sent.
std::string Diff(const RouteSet& got, const RouteSet& want) {
  std::string out;
  for (const auto& [dst, text] : got) {
    auto it = want.find(dst);
    if (it == want.end()) {
      out += "  stale: " + text + "\n";
    } else if (it->second != text) {
      out += "  held:  " + text + "\n  fresh: " + it->second + "\n";
    }
  }
  for (const auto& [dst, text] : want) {
    if (!got.contains(dst)) {
      out += "  missing: " + text + "\n";
    }
  }
  return out;
}

size_t Entries(const ip::CIDRTrie<RouteInfo>& trie) {
  size_t n = 0;
  trie.Visit([&](const ip::CIDR&, const RouteInfo&) {
    ++n;
    return true;
  });
  return n;
}

class L3RouteResolverProperty : public ::testing::TestWithParam<std::string> {};

TEST_P(L3RouteResolverProperty, SentRoutesMatchAFreshResolverAfterEveryFlush) {
  const std::string source = GetParam();
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    Generator gen(seed);
    Inputs inputs;
    Routes resolver(source);
    RouteSet held;
    int flushes = 0;

    // Makes one random change to inputs and to the resolver together. Deletions are drawn only for
    // things that exist; putting one that exists replaces it in place, except for workloads.
    auto step = [&] {
      switch (gen.Below(4)) {
        case 0: {
          const std::string& cidr = gen.Pick(kPoolCIDRs);
          if (inputs.pools.contains(cidr) && gen.OneIn(2)) {
            inputs.pools.erase(cidr);
            resolver.Send(Deletion(PoolKey(cidr)));
          } else {
            inputs.pools[cidr] = gen.Pool(cidr);
            resolver.Send(PoolPut(inputs.pools[cidr]));
          }
          break;
        }
        case 1: {
          const std::string& name = gen.Pick(kNodes);
          if (inputs.nodes.contains(name) && gen.OneIn(3)) {
            inputs.nodes.erase(name);
            resolver.Send(Deletion(NodeKey(name)));
          } else {
            inputs.nodes[name] = gen.Node();
            resolver.Send(NodePut(name, inputs.nodes[name]));
          }
          break;
        }
        case 2: {
          const std::string& cidr = gen.Pick(kBlockCIDRs);
          if (inputs.blocks.contains(cidr) && gen.OneIn(3)) {
            inputs.blocks.erase(cidr);
            resolver.Send(Deletion(BlockKeyOf(cidr)));
          } else {
            inputs.blocks.insert_or_assign(cidr, gen.Block(cidr));
            resolver.Send(inputs.blocks.at(cidr));
          }
          break;
        }
        default: {
          const int id = gen.Below(kWorkloads);
          if (auto it = inputs.workloads.find(id); it != inputs.workloads.end() && gen.OneIn(3)) {
            // The key is read through the iterator, so the Send has to come before the erase.
            resolver.Send(Deletion(it->second.key));
            inputs.workloads.erase(it);
          } else {
            // A workload keeps its host: a move is a deletion and a new endpoint.
            if (auto old = inputs.workloads.find(id); old != inputs.workloads.end()) {
              resolver.Send(Deletion(old->second.key));
              inputs.workloads.erase(old);
            }
            inputs.workloads.insert_or_assign(id, gen.Workload(id));
            resolver.Send(inputs.workloads.at(id));
          }
          break;
        }
      }
    };
    auto flushAndCompare = [&] {
      ++flushes;
      // held carries over from flush to flush, since a flush sends just the changes; the fresh
      // resolver's set is built from nothing.
      Apply(held, resolver.FlushEvents());
      Routes fresh(source);
      for (const backend::api::Update& u : inputs.Updates(gen.rng)) {
        fresh.Send(u);
      }
      RouteSet want;
      Apply(want, fresh.FlushEvents());
      EXPECT_TRUE(held == want) << "after flush " << flushes << ":\n" << Diff(held, want);
      return held == want;
    };

    bool same = true;
    for (int i = 0; i < 300 && same; ++i) {
      step();
      if (gen.OneIn(4)) {
        // The loop stops at the first mismatch, as later comparisons would mostly repeat it.
        same = flushAndCompare();
      }
    }
    if (!same) {
      return;
    }
    // Tear everything down, in random order, flushing now and then.
    std::vector<backend::model::Key> keys;
    for (const backend::api::Update& u : inputs.Updates(gen.rng)) {
      keys.push_back(u.key);
    }
    // The keys are already gathered, so inputs can be emptied now. The last comparison then runs
    // against a fresh resolver that was sent nothing.
    inputs = {};
    for (const backend::model::Key& key : keys) {
      resolver.Send(Deletion(key));
      if (gen.OneIn(6)) {
        // Applied but not compared: inputs is already empty while the resolver still holds the
        // keys not yet deleted.
        Apply(held, resolver.FlushEvents());
      }
    }
    same = flushAndCompare();
    EXPECT_TRUE(held.empty());
    // Withdrawn routes alone do not show that the state is gone, so the tries and the per-node
    // route counts are checked as well.
    EXPECT_EQ(Entries(resolver.Resolver().Trie().V4Trie()), 0u);
    EXPECT_EQ(Entries(resolver.Resolver().Trie().V6Trie()), 0u);
    EXPECT_TRUE(resolver.Resolver().NodeRoutes().Empty());
    if (!same) {
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RouteSources, L3RouteResolverProperty, ::testing::Values("NerovaIPAM", "WorkloadIPs"));

}  // namespace
}  // namespace nerova::tovak::calc
