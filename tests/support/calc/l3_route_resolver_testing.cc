/*
 * Builds datastore keys and updates for route tests from short arguments. Each update takes its
 * key from the matching key helper, so a test that calls the same helper with the same arguments
 * names the same entry. Optional parts of a value are set only when the arguments ask for them,
 * which lets tests tell an absent field from an empty one.
 */
#include "tests/support/calc/l3_route_resolver_testing.h"

#include "api/ipam.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "tests/support/calc/updates.h"

namespace nerova::tovak::calc::routetesting {

using tests::calc::Put;

backend::model::IPPoolKey PoolKey(std::string_view cidr) {
  return backend::model::IPPoolKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))};
}

// Fills in only the CIDR; the other fields keep their PoolSpec defaults until the test changes
// them.
PoolSpec PoolAt(std::string cidr) {
  PoolSpec spec;
  spec.cidr = std::move(cidr);
  return spec;
}

// Key and value are both parsed from spec.cidr, so they cannot disagree.
backend::api::Update PoolPut(PoolSpec spec) {
  backend::model::IPPool pool;
  pool.cidr = net::MustParseCIDR(spec.cidr);
  pool.vxlanMode = std::move(spec.vxlanMode);
  pool.ipipMode = std::move(spec.ipipMode);
  pool.masquerade = spec.nat;
  pool.allowedUses = std::move(spec.allowedUses);
  return Put(PoolKey(spec.cidr), pool);
}

backend::model::BlockKey BlockKeyOf(std::string_view cidr) {
  return backend::model::BlockKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))};
}

// Each allocation gets an attribute entry of its own, and its slot stores that entry's index.
// Allocations {1, "n1"} and {3, "n2"} put 0 in slot 1 and 1 in slot 3, and the other slots stay
// empty, meaning free. Ordinals are not checked, so they must lie within the block.
backend::api::Update BlockPutWithAffinity(std::string_view cidr, std::string affinity,
                                          const std::vector<std::pair<int, std::string>>& allocations) {
  api::IPAMBlockSpec spec;
  spec.cidr = std::string(cidr);
  if (!affinity.empty()) {
    spec.affinity = std::move(affinity);
  }
  const net::IPNet net = net::MustParseCIDR(cidr);
  const auto [ones, bits] = net.mask.PrefixSize();
  // One slot per address: an IPv4 /29 leaves 3 host bits and gives 8 slots.
  spec.allocations = std::vector<std::optional<int64_t>>(size_t{1} << (bits - ones));
  spec.attributes = std::vector<api::AllocationAttribute>{};
  for (const auto& [ordinal, node] : allocations) {
    (*spec.allocations)[ordinal] = static_cast<int64_t>(spec.attributes->size());
    api::AllocationAttribute attr;
    attr.activeOwnerAttrs = stdx::sortedmap::StringMap{};
    // An empty node name still takes the slot, but its owner attributes carry no node.
    if (!node.empty()) {
      (*attr.activeOwnerAttrs)["node"] = node;
    }
    spec.attributes->push_back(std::move(attr));
  }
  return Put(BlockKeyOf(cidr), backend::model::AllocationBlock(std::move(spec)));
}

backend::api::Update BlockPut(std::string_view cidr, const std::string& host,
                              const std::vector<std::pair<int, std::string>>& allocations) {
  // Host "n1" becomes the affinity "host:n1"; an empty host passes an empty string on, which
  // leaves the affinity unset.
  return BlockPutWithAffinity(cidr, host.empty() ? "" : "host:" + host, allocations);
}

backend::model::ResourceKey NodeKey(std::string name) {
  return backend::model::ResourceKey{.name = std::move(name), .kind = std::string(apis::internalapi::kKindNode)};
}

// The name is copied into the metadata and moved only in the last statement, for the key; moving
// it earlier would leave one of them empty.
backend::api::Update NodePut(std::string name, const NodeAddrs& a) {
  apis::internalapi::Node node;
  node.typeMeta.kind = std::string(apis::internalapi::kKindNode);
  node.metadata.name = name;
  // Any one of the three addresses creates the BGP section, so a node with only an IPIP tunnel
  // address has one with empty BGP addresses.
  if (!a.bgpV4.empty() || !a.bgpV6.empty() || !a.ipipV4.empty()) {
    node.spec.bgp = apis::internalapi::NodeBGPSpec{
        .ipv4Address = a.bgpV4, .ipv6Address = a.bgpV6, .ipv4IPIPTunnelAddr = a.ipipV4};
  }
  node.spec.ipv4VXLANTunnelAddr = a.vxlanV4;
  node.spec.ipv6VXLANTunnelAddr = a.vxlanV6;
  if (!a.wireguardV4.empty() || !a.wireguardV6.empty()) {
    node.spec.wireguard = apis::internalapi::NodeWireguardSpec{.interfaceIPv4Address = a.wireguardV4,
                                                               .interfaceIPv6Address = a.wireguardV6};
  }
  if (!a.listed.empty()) {
    node.spec.addresses = std::vector<apis::internalapi::NodeAddress>{};
    for (const auto& [addr, type] : a.listed) {
      node.spec.addresses->push_back(apis::internalapi::NodeAddress{.address = addr, .type = type});
    }
  }
  return Put(NodeKey(std::move(name)), node);
}

// The workload always sits in namespace "ns", so id "w1" gives the workload ID "ns/w1".
backend::model::WorkloadEndpointKey WepKey(std::string host, std::string id) {
  return backend::model::WorkloadEndpointKey{
      .hostname = std::move(host), .orchestratorID = "k8s", .workloadID = "ns/" + id, .endpointID = "eth0"};
}

backend::api::Update WepPut(std::string host, std::string id, const std::vector<std::string>& nets) {
  backend::model::WorkloadEndpoint wep;
  // Both lists exist even when nets holds one family or nothing, so an endpoint without addresses
  // has empty lists, not absent ones.
  wep.ipv4Nets = std::vector<net::IPNet>{};
  wep.ipv6Nets = std::vector<net::IPNet>{};
  for (const std::string& n : nets) {
    net::IPNet parsed = net::MustParseCIDR(n);
    (parsed.Version() == 4 ? *wep.ipv4Nets : *wep.ipv6Nets).push_back(parsed);
  }
  return Put(WepKey(std::move(host), std::move(id)), wep);
}

}  // namespace nerova::tovak::calc::routetesting
