#pragma once
// tovak/calc/routes/route_trie.h: the store of the L3 route resolver.
//
//   RouteTrie    one merged RouteInfo per CIDR that any route source mentions, one CIDR trie
//                per family, and the set of CIDRs whose route must be recomputed
//   RouteInfo    the pool, block route, host names and counted references of one CIDR
//   Pool, Block, Ref, RefType   its parts
//
//   RouteTrie trie;
//   trie.UpdatePool(cidr, pb::VXLAN, /*natOutgoing=*/true, /*crossSubnet=*/false);
//   trie.AddRef(workloadCIDR, "node1", RefType::kWorkload);
//   for (const ip::CIDR& dirty : trie.TakeDirtyCIDRs()) { ... trie.Get(dirty) ... }
//
// Every change reads the CIDR's record, applies the change to a copy and compares: only a
// real change marks the CIDR dirty, and a record that ends up empty (holding nothing and
// not sent) is dropped. A record whose route was sent stays, even when empty, until the
// resolver withdraws the route and clears WasSent. Changing or removing a pool marks every
// entry inside it, so that its settings reach each route under it.
//
// Only the graph's task uses the trie; it has no lock.

#include "tovak/ip/addr.h"
#include "tovak/ip/cidr_trie.h"
#include "tovak/proto/messages.h"

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::calc {

/// What a counted reference stands for.
enum class RefType : uint8_t {
  kWorkload = 0,   // an address of a workload endpoint
  kWireguard = 1,  // a node's IPv4 or IPv6 WireGuard interface address
  kIPIP = 2,       // a node's IPv4 IP-in-IP tunnel address
  kVXLAN = 3,      // a node's IPv4 or IPv6 VXLAN tunnel address
};

/// The IP pool whose CIDR is exactly this one.
struct Pool {
  pb::IPPoolType Type = pb::NONE;
  bool NATOutgoing = false;
  bool CrossSubnet = false;

  friend bool operator==(const Pool&, const Pool&) = default;
};

/// An IPAM block route: the node the block (or one of its borrowed addresses) belongs to.
struct Block {
  std::string NodeName;

  friend bool operator==(const Block&, const Block&) = default;
};

/// A counted reference of one node and kind; RefCount is at least 1 while it is held.
struct Ref {
  int64_t RefCount = 0;
  calc::RefType RefType = calc::RefType::kWorkload;
  std::string NodeName;

  friend bool operator==(const Ref&, const Ref&) = default;
};

/// Everything known about one CIDR.
struct RouteInfo {
  struct HostInfo {
    /// The nodes that have this single address as one of theirs; sorted when two or more.
    std::vector<std::string> NodeNames;
    friend bool operator==(const HostInfo&, const HostInfo&) = default;
  };

  std::vector<Pool> Pools;    // at most one
  std::vector<Block> Blocks;  // at most one
  HostInfo Host;
  std::vector<Ref> Refs;  // at most one per (node, kind), sorted by node, then kind
  bool WasSent = false;

  /// Whether it holds a pool, a block, a host name or a reference.
  bool IsValidRoute() const { return !Pools.empty() || !Blocks.empty() || !Host.NodeNames.empty() || !Refs.empty(); }
  /// Whether it holds nothing and no route was sent for it.
  bool IsZero() const { return !WasSent && !IsValidRoute(); }
  RouteInfo Copy() const { return *this; }
  bool Equals(const RouteInfo& other) const { return *this == other; }
  /// The record as text, for logs.
  std::string String() const;

  friend bool operator==(const RouteInfo&, const RouteInfo&) = default;
};

class RouteTrie {
 public:
  using DirtySet = absl::flat_hash_set<ip::CIDR>;

  RouteTrie();

  /// The CIDR is exactly the pool's; a real change also marks every entry inside it.
  void UpdatePool(const std::optional<ip::CIDR>& cidr, pb::IPPoolType poolType, bool natOutgoing, bool crossSubnet);
  void RemovePool(const std::optional<ip::CIDR>& cidr);
  void UpdateBlockRoute(const std::optional<ip::CIDR>& cidr, std::string_view nodeName);
  void RemoveBlockRoute(const std::optional<ip::CIDR>& cidr);
  /// Several nodes on one address are logged; the one whose name sorts first wins the route.
  void AddHost(const std::optional<ip::CIDR>& cidr, std::string_view nodeName);
  void RemoveHost(const std::optional<ip::CIDR>& cidr, std::string_view nodeName);
  void AddRef(const std::optional<ip::CIDR>& cidr, std::string_view nodeName, RefType refType);
  /// Removing a reference never added is a bookkeeping fault, logged at panic level.
  void RemoveRef(const std::optional<ip::CIDR>& cidr, std::string_view nodeName, RefType refType);
  void SetRouteSent(const std::optional<ip::CIDR>& cidr, bool sent);
  void MarkCIDRDirty(const ip::CIDR& cidr) { dirtyCIDRs_.insert(cidr); }

  /// A copy of the record stored at exactly cidr, or an empty record.
  RouteInfo Get(const ip::CIDR& cidr) const;
  /// The trie of cidr's family.
  const ip::CIDRTrie<RouteInfo>& TrieForCIDR(const ip::CIDR& cidr) const { return cidr.V4() ? v4T_ : v6T_; }

  const DirtySet& DirtyCIDRs() const { return dirtyCIDRs_; }
  /// The dirty set, leaving it empty: the flush takes it before walking it.
  DirtySet TakeDirtyCIDRs();

  /// Called for every entry of a long scan; the default does nothing.
  void SetOnAlive(std::function<void()> onAlive) { OnAlive_ = std::move(onAlive); }

  const ip::CIDRTrie<RouteInfo>& V4Trie() const { return v4T_; }
  const ip::CIDRTrie<RouteInfo>& V6Trie() const { return v6T_; }

 private:
  ip::CIDRTrie<RouteInfo>& TrieForCIDR(const ip::CIDR& cidr) { return cidr.V4() ? v4T_ : v6T_; }
  /// Applies change to cidr's record; true when the record really changed.
  bool UpdateCIDR(const std::optional<ip::CIDR>& cidr, const std::function<void(RouteInfo&)>& change);
  void MarkChildrenDirty(const ip::CIDR& poolCIDR);
  /// Marks every entry inside cidr: the routes under a block or a workload network take
  /// their node, borrowed flag and kinds from it too.
  void MarkInsideDirty(const ip::CIDR& cidr);

  ip::CIDRTrie<RouteInfo> v4T_;
  ip::CIDRTrie<RouteInfo> v6T_;
  DirtySet dirtyCIDRs_;
  std::function<void()> OnAlive_;
};

}  // namespace nerova::tovak::calc
