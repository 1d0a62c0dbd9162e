#pragma once
// tovak/calc/routes/l3_route_resolver.h: where traffic to each known address range goes.
//
//   L3RouteResolver   follows IPAM blocks (or every workload's addresses), nodes, IP pools and
//                     this host's workloads, merges them into a RouteTrie and, at the end of
//                     every update it handles, sends the route of each touched CIDR to the
//                     route callbacks, or withdraws one sent before
//
//   L3RouteResolver resolver("node1", sequencer, "NerovaIPAM", clock);
//   resolver.OnAlive = [&] { health.Report(); };
//   resolver.RegisterWith(allUpdates, localEndpoints);
//
// Only the graph's task calls it; it holds no lock.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/std/clock/clock.h"
#include "tovak/calc/routes/route_trie.h"
#include "tovak/ip/addr.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Only named by reference here: the resolver's sources include their headers.
namespace nerova::tovak::dispatcher {
class Dispatcher;
}  // namespace nerova::tovak::dispatcher

namespace nerova::tovak::calc {

class RouteCallbacks;

/// A node's primary addresses and tunnel addresses, as routes need them.
struct l3rrNodeInfo {
  ip::V4Addr V4Addr;
  ip::V4CIDR V4CIDR;
  ip::V6Addr V6Addr;
  ip::V6CIDR V6CIDR;
  std::optional<ip::Addr> IPIPAddr;
  std::optional<ip::Addr> VXLANAddr;
  std::optional<ip::Addr> VXLANV6Addr;
  std::optional<ip::Addr> WireguardAddr;
  std::optional<ip::Addr> WireguardV6Addr;
  std::vector<ip::Addr> Addresses;

  /// Field by field, the address list compared as a multiset of equal length.
  bool Equal(const l3rrNodeInfo& other) const;
  /// The distinct non-zero primary and listed addresses as single-address CIDRs.
  std::vector<ip::CIDR> AddressesAsCIDRs() const;
  ip::CIDR V4AddrAsCIDR() const { return V4Addr.AsCIDR(); }
};

struct l3rrPoolInfo {
  ip::CIDR CIDR;
  pb::IPPoolType PoolType = pb::NONE;
  bool NATOutgoing = false;
  bool CrossSubnet = false;
};

/// A route to a node, as derived from an IPAM block.
struct nodenameRoute {
  std::string nodeName;
  ip::CIDR dst;

  std::string Key() const { return dst.String(); }
  std::string String() const;
  friend bool operator==(const nodenameRoute&, const nodenameRoute&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const nodenameRoute& r) {
    return H::combine(std::move(h), r.nodeName, r.dst);
  }
};

/// Per node and CIDR, how many block routes and workload addresses point at that node.
class nodeRoutes {
 public:
  void Add(const std::string& nodeName, const ip::CIDR& cidr);
  /// A count that was never added is a bookkeeping fault, logged at panic level.
  void Remove(const std::string& nodeName, const ip::CIDR& cidr);
  /// The CIDRs counted for nodeName, or null.
  const absl::flat_hash_map<ip::CIDR, int64_t>* For(const std::string& nodeName) const;
  bool Empty() const { return cache_.empty(); }

 private:
  absl::flat_hash_map<std::string, absl::flat_hash_map<ip::CIDR, int64_t>> cache_;
};

class L3RouteResolver {
 public:
  L3RouteResolver(std::string hostname, RouteCallbacks& callbacks, std::string routeSource, stdx::clock::Clock& clock);
  L3RouteResolver(const L3RouteResolver&) = delete;
  L3RouteResolver& operator=(const L3RouteResolver&) = delete;
  // Out of line: destroying the trie and the maps is compiled once, in l3_route_resolver.cc.
  ~L3RouteResolver();

  void RegisterWith(dispatcher::Dispatcher& allUpdDispatcher, dispatcher::Dispatcher& localEndpointDispatcher);

  bool OnWorkloadUpdate(const backend::api::Update& update);
  bool OnBlockUpdate(const backend::api::Update& update);
  bool OnResourceUpdate(const backend::api::Update& update);
  bool OnPoolUpdate(const backend::api::Update& update);

  /// The graph's liveness callback; set before the first update.
  std::function<void()> OnAlive;

  const RouteTrie& Trie() const { return trie_; }
  const nodeRoutes& NodeRoutes() const { return nodeRoutes_; }

 private:
  void onNodeUpdate(const std::string& nodeName, const std::optional<l3rrNodeInfo>& newInfo);
  void visitAllRoutes(const ip::CIDRTrie<RouteInfo>& trie,
                      const std::function<void(const ip::CIDR&, const std::string&)>& fn);
  bool nodeInOurSubnet(const std::string& nodeName, int family) const;
  absl::flat_hash_map<std::string, nodenameRoute> routesFromBlock(const backend::api::Update& update) const;
  void flush();
  void maybeReportLive();

  std::string myNodeName_;
  RouteCallbacks& callbacks_;
  RouteTrie trie_;
  absl::flat_hash_map<std::string, l3rrNodeInfo> nodeNameToNodeInfo_;
  absl::flat_hash_map<std::string, absl::flat_hash_set<nodenameRoute>> blockToRoutes_;
  nodeRoutes nodeRoutes_;
  absl::flat_hash_map<std::string, l3rrPoolInfo> allPools_;
  absl::flat_hash_map<backend::model::WorkloadEndpointKey, std::vector<net::IPNet>> workloadIDToCIDRs_;
  std::string routeSource_;
  stdx::clock::Clock& clock_;
  std::optional<stdx::clock::MonoTime> lastLiveReport_;
};

namespace internal {

/// Whether every address bit after the prefix is zero: a network given with a mask that is not a
/// prefix is not, and would sit in the wrong place of the trie.
bool IsCanonical(const ip::CIDR& cidr);
/// The network as a canonical CIDR; nothing, with a warning naming owner, when it has none.
std::optional<ip::CIDR> CanonicalCIDR(const net::IPNet& net, const std::string& owner);

}  // namespace internal

}  // namespace nerova::tovak::calc
