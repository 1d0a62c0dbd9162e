#pragma once
// tests/support/calc/l3_route_resolver_testing.h: the pool, block, node and workload updates the L3
// route resolver's tests feed it.
//
//   routetesting::PoolPut(routetesting::PoolAt("10.0.0.0/16").VXLAN("always"));
//   routetesting::NodePut("node2", routetesting::Node().BGP("192.168.1.2/24"));
//   routetesting::BlockPut("10.0.1.0/26", "node2", {{5, "node3"}});
//
// The resolver itself, wired as the graph wires it, is in l3_route_resolver_wiring_testing.h.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tovak::calc::routetesting {

inline const std::string kThisHost = "node1";

backend::model::IPPoolKey PoolKey(std::string_view cidr);

/// A pool: PoolAt("10.0.0.0/16").VXLAN("always").NAT().
struct PoolSpec {
  std::string cidr;
  std::string vxlanMode;
  std::string ipipMode;
  bool nat = false;
  std::optional<std::vector<std::string>> allowedUses;

  PoolSpec VXLAN(std::string mode) && { return vxlanMode = std::move(mode), std::move(*this); }
  PoolSpec IPIP(std::string mode) && { return ipipMode = std::move(mode), std::move(*this); }
  PoolSpec NAT() && { return nat = true, std::move(*this); }
  PoolSpec Uses(std::vector<std::string> uses) && { return allowedUses = std::move(uses), std::move(*this); }
};
PoolSpec PoolAt(std::string cidr);

backend::api::Update PoolPut(PoolSpec spec);

backend::model::BlockKey BlockKeyOf(std::string_view cidr);

/// A block of the given affinity ("host:<node>", "virtual:<name>" or none when empty) holding
/// the given allocations: ordinal in the block, and the node named in its owner attributes
/// (none when empty).
backend::api::Update BlockPutWithAffinity(std::string_view cidr, std::string affinity,
                                          const std::vector<std::pair<int, std::string>>& allocations);

/// A block affine to host (none when empty).
backend::api::Update BlockPut(std::string_view cidr, const std::string& host,
                              const std::vector<std::pair<int, std::string>>& allocations = {});

backend::model::ResourceKey NodeKey(std::string name);

/// A node's addresses; an empty text is left unset: Node().BGP("192.168.1.2/24").VXLAN("10.0.1.1").
struct NodeAddrs {
  std::string bgpV4;
  std::string bgpV6;
  std::string ipipV4;
  std::string vxlanV4;
  std::string vxlanV6;
  std::string wireguardV4;
  std::string wireguardV6;
  std::vector<std::pair<std::string, std::string>> listed;  // address, type

  NodeAddrs BGP(std::string v4, std::string v6 = "") && {
    return bgpV4 = std::move(v4), bgpV6 = std::move(v6), std::move(*this);
  }
  NodeAddrs IPIP(std::string v4) && { return ipipV4 = std::move(v4), std::move(*this); }
  NodeAddrs VXLAN(std::string v4, std::string v6 = "") && {
    return vxlanV4 = std::move(v4), vxlanV6 = std::move(v6), std::move(*this);
  }
  NodeAddrs Wireguard(std::string v4, std::string v6 = "") && {
    return wireguardV4 = std::move(v4), wireguardV6 = std::move(v6), std::move(*this);
  }
  NodeAddrs Listed(std::string address, std::string type) && {
    return listed.emplace_back(std::move(address), std::move(type)), std::move(*this);
  }
};
inline NodeAddrs Node() { return {}; }

backend::api::Update NodePut(std::string name, const NodeAddrs& a);

backend::model::WorkloadEndpointKey WepKey(std::string host, std::string id);

/// A workload endpoint with the given networks, IPv4 and IPv6 ones in their lists.
backend::api::Update WepPut(std::string host, std::string id, const std::vector<std::string>& nets);

}  // namespace nerova::tovak::calc::routetesting
