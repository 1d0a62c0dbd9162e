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
//   resolver.RegisterWith({.allUpdates = &root, .localEndpoints = &local});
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
struct Dispatchers;
}  // namespace nerova::tovak::dispatcher

namespace nerova::tovak::calc {

class RouteCallbacks;

/// A node's primary addresses and tunnel addresses, as routes need them.
struct L3NodeInfo {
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
  bool Equal(const L3NodeInfo& other) const;
  /// The distinct non-zero primary and listed addresses as single-address CIDRs.
  std::vector<ip::CIDR> AddressesAsCIDRs() const;
  ip::CIDR V4AddrAsCIDR() const { return V4Addr.AsCIDR(); }
};

struct L3PoolInfo {
  ip::CIDR CIDR;
  pb::IPPoolType PoolType = pb::NONE;
  bool NATOutgoing = false;
  bool CrossSubnet = false;
};

/// A route to a node, as derived from an IPAM block.
struct NodeNameRoute {
  std::string nodeName;
  ip::CIDR dst;

  std::string Key() const { return dst.String(); }
  std::string String() const;
  friend bool operator==(const NodeNameRoute&, const NodeNameRoute&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const NodeNameRoute& r) {
    return H::combine(std::move(h), r.nodeName, r.dst);
  }
};

/// Per node and CIDR, how many block routes and workload addresses point at that node.
class NodeRouteCounts {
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

  /// Registers for resources, pools and then, by the route source, workload endpoints on the
  /// all-updates dispatcher, or blocks there and workload endpoints on the local endpoint one.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);

  bool OnWorkloadUpdate(const backend::api::Update& update);
  bool OnBlockUpdate(const backend::api::Update& update);
  bool OnResourceUpdate(const backend::api::Update& update);
  bool OnPoolUpdate(const backend::api::Update& update);

  /// The graph's liveness callback; set before the first update.
  std::function<void()> OnAlive;

  const RouteTrie& Trie() const { return trie_; }
  const NodeRouteCounts& NodeRoutes() const { return nodeRoutes_; }

 private:
  void OnNodeUpdate(const std::string& nodeName, const std::optional<L3NodeInfo>& newInfo);
  void VisitAllRoutes(const ip::CIDRTrie<RouteInfo>& trie,
                      const std::function<void(const ip::CIDR&, const std::string&)>& fn);
  bool NodeInOurSubnet(const std::string& nodeName, int family) const;
  absl::flat_hash_map<std::string, NodeNameRoute> RoutesFromBlock(const backend::api::Update& update) const;
  void Flush();
  void MaybeReportLive();

  std::string myNodeName_;
  RouteCallbacks& callbacks_;
  RouteTrie trie_;
  absl::flat_hash_map<std::string, L3NodeInfo> nodeNameToNodeInfo_;
  absl::flat_hash_map<std::string, absl::flat_hash_set<NodeNameRoute>> blockToRoutes_;
  NodeRouteCounts nodeRoutes_;
  absl::flat_hash_map<std::string, L3PoolInfo> allPools_;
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
