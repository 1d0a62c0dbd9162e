/*
 * Turns short texts for pools, blocks, nodes and endpoints into datastore updates and runs them
 * through a route resolver. Chained builders collect the settings, the Put functions convert them
 * into keyed updates, and Routes passes those to the dispatcher. Keys come from the same texts as
 * the values, so repeating a text, or wrapping its key in Deletion, addresses the object put
 * before. Messages collect in the sequencer, so one flush shows the net effect of the updates
 * since the last.
 */
#pragma once
// tovak/calc/l3_route_resolver_testing.h: feeding the L3 route resolver in tests.
//
//   routetesting::Routes r;                       // this host is node1, blocks as the source
//   r.Send(routetesting::PoolPut(routetesting::PoolAt("10.0.0.0/16").VXLAN("always")));
//   r.Send(routetesting::NodePut("node2", routetesting::Node().BGP("192.168.1.2/24")));
//   EXPECT_THAT(r.Flush(), ElementsAre("RouteUpdate ..."));
//
// The resolver sits on real dispatchers wired as the graph wires them and reports to a real
// event sequencer; Flush flushes the sequencer and gives its messages in canonical order.

#include "api/ipam.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/calc/graph.h"
#include "tovak/calc/event_sequencer.h"
#include "tovak/calc/event_testing.h"
#include "tovak/calc/l3_route_resolver.h"
#include "tovak/config/config.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::calc::routetesting {

using tests::calc::Deletion;
using tests::calc::Put;

// The resolver and the endpoint wiring both use this name, so blocks and endpoints given to it
// count as local and those of other names as remote.
inline const std::string kThisHost = "node1";

// The CIDR is the only part of the key that is set, so putting the same CIDR with other modes
// updates the same pool.
inline backend::model::IPPoolKey PoolKey(std::string_view cidr) {
  return backend::model::IPPoolKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))};
}

/// A pool: PoolAt("10.0.0.0/16").VXLAN("always").NAT().
struct PoolSpec {
  std::string cidr;
  // Mode texts such as "always" or "cross-subnet" go to the pool unchecked; when not set they stay
  // empty.
  std::string vxlanMode;
  std::string ipipMode;
  bool nat = false;
  // Unset means no list was given, which differs from an empty list. PoolPut passes the
  // distinction on.
  std::optional<std::vector<std::string>> allowedUses;

  // The setters work on temporaries only. The comma stores the value first and then moves the
  // whole spec into the result, which is again a temporary that the next setter can take.
  PoolSpec VXLAN(std::string mode) && { return vxlanMode = std::move(mode), std::move(*this); }
  PoolSpec IPIP(std::string mode) && { return ipipMode = std::move(mode), std::move(*this); }
  PoolSpec NAT() && { return nat = true, std::move(*this); }
  PoolSpec Uses(std::vector<std::string> uses) && { return allowedUses = std::move(uses), std::move(*this); }
};
// Starts a chain with no encapsulation mode, no NAT and no list of uses.
inline PoolSpec PoolAt(std::string cidr) {
  PoolSpec spec;
  spec.cidr = std::move(cidr);
  return spec;
}

// The CIDR is read but not moved from, because the key on the last line still needs it.
inline backend::api::Update PoolPut(PoolSpec spec) {
  backend::model::IPPool pool;
  pool.cidr = net::MustParseCIDR(spec.cidr);
  pool.vxlanMode = std::move(spec.vxlanMode);
  pool.ipipMode = std::move(spec.ipipMode);
  pool.masquerade = spec.nat;
  pool.allowedUses = std::move(spec.allowedUses);
  return Put(PoolKey(spec.cidr), pool);
}

inline backend::model::BlockKey BlockKeyOf(std::string_view cidr) {
  return backend::model::BlockKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr))};
}

/// A block of the given affinity ("host:<node>", "virtual:<name>" or none when empty) holding
/// the given allocations: ordinal in the block, and the node named in its owner attributes
/// (none when empty).
inline backend::api::Update BlockPutWithAffinity(std::string_view cidr, std::string affinity,
                                                 const std::vector<std::pair<int, std::string>>& allocations) {
  api::IPAMBlockSpec spec;
  spec.cidr = std::string(cidr);
  // With an empty text the affinity stays unset instead of becoming an empty string.
  if (!affinity.empty()) {
    spec.affinity = std::move(affinity);
  }
  const net::IPNet net = net::MustParseCIDR(cidr);
  // The second value is the address width, so the slot count holds for both families: an IPv4 /26
  // gives 1 << (32 - 26) = 64 and an IPv6 /122 gives 1 << (128 - 122) = 64. Keep IPv6 blocks about
  // this long, since a slot is made for each address and the shift has to stay below the width of
  // size_t.
  const auto [ones, bits] = net.mask.PrefixSize();
  spec.allocations = std::vector<std::optional<int64_t>>(size_t{1} << (bits - ones));
  spec.attributes = std::vector<api::AllocationAttribute>{};
  // Each slot refers to the attribute entry pushed at the end of its round, hence the size is read
  // first. If an ordinal is given twice, the later entry takes the slot. Ordinals must lie below
  // the slot count.
  for (const auto& [ordinal, node] : allocations) {
    (*spec.allocations)[ordinal] = static_cast<int64_t>(spec.attributes->size());
    api::AllocationAttribute attr;
    attr.activeOwnerAttrs = stdx::sortedmap::StringMap{};
    if (!node.empty()) {
      (*attr.activeOwnerAttrs)["node"] = node;
    }
    spec.attributes->push_back(std::move(attr));
  }
  return Put(BlockKeyOf(cidr), backend::model::AllocationBlock(std::move(spec)));
}

/// A block affine to host (none when empty).
inline backend::api::Update BlockPut(std::string_view cidr, const std::string& host,
                                     const std::vector<std::pair<int, std::string>>& allocations = {}) {
  // Adds the prefix only to a real name: "node2" becomes "host:node2", while an empty host stays
  // empty and so leaves the block without affinity.
  return BlockPutWithAffinity(cidr, host.empty() ? "" : "host:" + host, allocations);
}

inline backend::model::ResourceKey NodeKey(std::string name) {
  return backend::model::ResourceKey{.name = std::move(name), .kind = std::string(apis::internalapi::kKindNode)};
}

/// A node's addresses; an empty text is left unset: Node().BGP("192.168.1.2/24").VXLAN("10.0.1.1").
struct NodeAddrs {
  std::string bgpV4;
  std::string bgpV6;
  std::string ipipV4;
  std::string vxlanV4;
  std::string vxlanV6;
  std::string wireguardV4;
  std::string wireguardV6;
  // Kept in the order of the Listed calls and copied to the node in that order.
  std::vector<std::pair<std::string, std::string>> listed;  // address, type

  // Sets both families at once, so a later call without v6 clears the one given earlier. VXLAN and
  // Wireguard do the same.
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
  // Adds to the list, unlike the other setters, which replace their value.
  NodeAddrs Listed(std::string address, std::string type) && {
    return listed.emplace_back(std::move(address), std::move(type)), std::move(*this);
  }
};
inline NodeAddrs Node() { return {}; }

// Reads the addresses without consuming them, so a test can keep one NodeAddrs and put it under
// several names.
inline backend::api::Update NodePut(std::string name, const NodeAddrs& a) {
  apis::internalapi::Node node;
  node.typeMeta.kind = std::string(apis::internalapi::kKindNode);
  node.metadata.name = name;
  // The IPIP tunnel address lives in the BGP spec, so setting it alone is enough to create the
  // spec, with empty BGP addresses. With all three empty, the node has no BGP spec.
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

inline backend::model::WorkloadEndpointKey WepKey(std::string host, std::string id) {
  return backend::model::WorkloadEndpointKey{
      .hostname = std::move(host), .orchestratorID = "k8s", .workloadID = "ns/" + id, .endpointID = "eth0"};
}

/// A workload endpoint with the given networks, IPv4 and IPv6 ones in their lists.
inline backend::api::Update WepPut(std::string host, std::string id, const std::vector<std::string>& nets) {
  backend::model::WorkloadEndpoint wep;
  // Both lists are set even if nothing goes into them, so an endpoint without networks has empty
  // lists and not missing ones.
  wep.ipv4Nets = std::vector<net::IPNet>{};
  wep.ipv6Nets = std::vector<net::IPNet>{};
  for (const std::string& n : nets) {
    net::IPNet parsed = net::MustParseCIDR(n);
    (parsed.Version() == 4 ? *wep.ipv4Nets : *wep.ipv6Nets).push_back(parsed);
  }
  return Put(WepKey(std::move(host), std::move(id)), wep);
}

// Holds the resolver and everything it reports to. Copying is ruled out because the liveness
// callback captures this object and the sequencer is given the address of config_.
class Routes {
 public:
  explicit Routes(std::string source = "NerovaIPAM")
      : config_(config::New()), seq_(&config_), resolver_(kThisHost, seq_, std::move(source), clock_) {
    tests::calc::WireLocalEndpoints(allUpdates_, localEndpoints_, kThisHost);
    // Set before the resolver is registered, so the callback is in place when the first update
    // arrives.
    resolver_.OnAlive = [this] { ++aliveCalls; };
    resolver_.RegisterWith(allUpdates_, localEndpoints_);
    seq_.SetCallback(recorder_.Handler());
  }
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  void Send(const backend::api::Update& u) { allUpdates_.OnUpdate(u); }
  /// The messages of one flush of the sequencer, in canonical order.
  std::vector<std::string> Flush() {
    seq_.Flush();
    return eventtesting::Canonical(recorder_.Take());
  }
  /// The messages of one flush of the sequencer, as emitted.
  std::vector<Event> FlushEvents() {
    seq_.Flush();
    // Leaves an empty list behind, so the events of one flush do not turn up in the next. Use this
    // instead of Flush when the order of emission matters.
    return std::exchange(recorder_.events, {});
  }

  L3RouteResolver& resolver() { return resolver_; }

  int aliveCalls = 0;
  // Declared ahead of resolver_, which is constructed with it.
  stdx::clock::FakeClock clock_;

 private:
  // The order matters: the sequencer takes the config's address and the resolver takes the
  // sequencer, so each has to be constructed before its user.
  config::Config config_;
  EventSequencer seq_;
  eventtesting::Recorder recorder_;
  tovak::dispatcher::Dispatcher allUpdates_;
  tovak::dispatcher::Dispatcher localEndpoints_;
  L3RouteResolver resolver_;
};

}  // namespace nerova::tovak::calc::routetesting
