// The L3 route resolver's nodes: their addresses, tunnel addresses and subnets from the node
// resources, and the routes a change of them marks for the next flush.

#include "tovak/calc/routes/l3_route_resolver.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/net/ip.h"
#include "lib/net/validate.h"
#include "lib/resources/node_address.h"
#include "platform/log/log.h"

#include <algorithm>
#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
namespace internalapi = apis::internalapi;

namespace {

// Empty text means the address is unset and becomes nullopt before the parser sees it, so
// OnNodeUpdate later takes no tunnel reference for it.
std::optional<ip::Addr> ParseAddr(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  return ip::FromString(text);
}

}  // namespace

// Reduces a node resource to an L3NodeInfo and hands it to OnNodeUpdate. A deletion and a node
// without a primary address both arrive there as an empty info, so both take away whatever the
// node held before. The result is false on every path.
bool L3RouteResolver::OnResourceUpdate(const backend::api::Update& update) {
  const auto* key = update.key.Get<model::ResourceKey>();
  if (key == nullptr || key->kind != internalapi::kKindNode) {
    return false;
  }
  const std::string& nodeName = key->name;
  log::WithFields({{"node", nodeName}, {"update", update.key.String()}}).Debug("OnResourceUpdate triggered");
  std::optional<L3NodeInfo> info;
  const auto* node = update.value ? update.value.Get<internalapi::Node>() : nullptr;
  if (node != nullptr) {
    const internalapi::NodeSpec& spec = node->spec;
    // One BGP address is enough to choose this branch for both families. A node with a BGP IPv4
    // address and no BGP IPv6 address gets no primary IPv6 address from its address list.
    if (spec.bgp && (!spec.bgp->ipv4Address.empty() || !spec.bgp->ipv6Address.empty())) {
      info.emplace();
      if (!spec.bgp->ipv4Address.empty()) {
        // Parsed as the validator does: a bare address, which it lets through, stands for its
        // host network rather than ending the process.
        Result<net::ParsedCIDR> parsed = net::ParseNetwork(spec.bgp->ipv4Address);
        std::optional<ip::Addr> addr = parsed ? ip::FromNetIP(parsed->ip) : std::nullopt;
        if (!addr || addr->V4() == nullptr) {
          log::WithField("error", parsed ? std::string("not an IPv4 address") : parsed.error().Message())
              .Panic("Failed to parse already-validated IPv4 address");
        }
        info->V4Addr = *addr->V4();
        info->V4CIDR = ip::V4CIDR(*addr->V4(), static_cast<uint8_t>(parsed->net.mask.PrefixSize().first));
      }
      if (!spec.bgp->ipv6Address.empty()) {
        Result<net::ParsedCIDR> parsed = net::ParseNetwork(spec.bgp->ipv6Address);
        std::optional<ip::Addr> addr = parsed ? ip::FromNetIP(parsed->ip) : std::nullopt;
        // The throw comes before OnNodeUpdate, so a bad IPv6 address leaves the node's stored info
        // and routes as they were, even if its IPv4 address was good.
        if (!addr || addr->V6() == nullptr) {
          log::WithField("error", parsed ? std::string("not an IPv6 address") : parsed.error().Message())
              .Panic("Failed to parse already-validated IPv6 address");
        }
        info->V6Addr = *addr->V6();
        info->V6CIDR = ip::V6CIDR(*addr->V6(), static_cast<uint8_t>(parsed->net.mask.PrefixSize().first));
      }
    } else {
      // An internal address wins over an external one, separately for each family, so a node may
      // take its IPv4 address from one kind and its IPv6 address from the other.
      auto find = [&](int family) {
        std::optional<resources::NodeAddressMatch> m = resources::FindNodeAddress(*node, internalapi::kInternalIP, family);
        if (!m) {
          m = resources::FindNodeAddress(*node, internalapi::kExternalIP, family);
        }
        return m;
      };
      std::optional<resources::NodeAddressMatch> v4 = find(4);
      std::optional<resources::NodeAddressMatch> v6 = find(6);
      // One family is enough for the node to count. The other keeps its default address and
      // network, which the subnet checks treat as having no network.
      if (v4 || v6) {
        info.emplace();
      }
      if (v4) {
        if (std::optional<ip::Addr> a = ip::FromNetIP(v4->ip); a && a->V4()) {
          info->V4Addr = *a->V4();
          info->V4CIDR = ip::V4CIDR(*a->V4(), static_cast<uint8_t>(v4->cidr.mask.PrefixSize().first));
        }
      }
      if (v6) {
        if (std::optional<ip::Addr> a = ip::FromNetIP(v6->ip); a && a->V6()) {
          info->V6Addr = *a->V6();
          info->V6CIDR = ip::V6CIDR(*a->V6(), static_cast<uint8_t>(v6->cidr.mask.PrefixSize().first));
        }
      }
    }
    // Tunnel and listed addresses count only once a primary address was found. Without one, info
    // stays empty and a node with a VXLAN address still gives no tunnel route.
    if (info) {
      if (spec.wireguard) {
        info->WireguardAddr = ParseAddr(spec.wireguard->interfaceIPv4Address);
        info->WireguardV6Addr = ParseAddr(spec.wireguard->interfaceIPv6Address);
      }
      // The IPIP address sits in the BGP part, which may be present with both of its addresses
      // empty; the primary address then came from the list.
      if (spec.bgp) {
        info->IPIPAddr = ParseAddr(spec.bgp->ipv4IPIPTunnelAddr);
      }
      info->VXLANAddr = ParseAddr(spec.ipv4VXLANTunnelAddr);
      info->VXLANV6Addr = ParseAddr(spec.ipv6VXLANTunnelAddr);
      if (spec.addresses) {
        for (const internalapi::NodeAddress& entry : *spec.addresses) {
          Result<ip::CIDR> parsed = ip::ParseCIDROrIP(entry.address);
          // A bad entry costs just itself: the loop warns and goes on to the remaining addresses.
          if (!parsed) {
            log::WithFields({{"error", parsed.error().Message()}, {"addr", entry.address}}).Warn("not an IP");
            continue;
          }
          // The address as written, not its network.
          std::optional<ip::Addr> a = ip::FromIPOrCIDRString(entry.address);
          info->Addresses.push_back(a ? *a : parsed->Addr());
        }
      }
    }
  }
  OnNodeUpdate(nodeName, info);
  // Runs even when OnNodeUpdate found nothing to change, as that method returns nothing that would
  // tell the two cases apart.
  Flush();
  return false;
}

// Moves the resolver from the node's stored info to newInfo. It marks routes of other nodes whose
// subnet status changes, swaps tunnel references and host addresses in the trie, then marks the
// node's counted routes. It sends nothing itself; the caller flushes.
void L3RouteResolver::OnNodeUpdate(const std::string& nodeName, const std::optional<L3NodeInfo>& newInfo) {
  std::optional<L3NodeInfo> oldInfo;
  if (auto it = nodeNameToNodeInfo_.find(nodeName); it != nodeNameToNodeInfo_.end()) {
    // This must be a copy: the map entry is erased below while the old addresses are still needed
    // to remove the hosts.
    oldInfo = it->second;
  }
  if (!newInfo && !oldInfo) {
    return;
  }
  // An equal info leaves the trie alone, so a repeated node update marks no routes.
  if (newInfo && oldInfo && oldInfo->Equal(*newInfo)) {
    return;
  }
  if (nodeName == myNodeName_) {
    // Routes to nodes whose same-subnet status flips with this host's network of a family.
    auto recheck = [&](const ip::CIDRTrie<RouteInfo>& trie, auto networkOf, auto addrOf) {
      VisitAllRoutes(trie, [&](const ip::CIDR& cidr, const std::string& node) {
        auto other = nodeNameToNodeInfo_.find(node);
        // This host's own routes are left to the nodeRoutes_ loop at the end. A node with no
        // stored info has no address to test.
        if (node == myNodeName_ || other == nodeNameToNodeInfo_.end()) {
          return;
        }
        // As NodeInOurSubnet has it: a host without a network of the family (/0) has no
        // node in its subnet.
        const ip::Addr addr(addrOf(other->second));
        auto inside = [&](const std::optional<L3NodeInfo>& mine) {
          if (!mine) {
            return false;
          }
          const ip::CIDR network(networkOf(*mine));
          return network.Prefix() != 0 && network.Contains(addr);
        };
        bool before = inside(oldInfo);
        bool now = inside(newInfo);
        if (before != now) {
          log::WithField("route", NodeNameRoute{node, cidr}.String()).Debug("Update to our subnet invalidated route");
          trie_.MarkCIDRDirty(cidr);
        }
      });
    };
    auto v4Net = [](const L3NodeInfo& i) { return i.V4CIDR; };
    auto v6Net = [](const L3NodeInfo& i) { return i.V6CIDR; };
    // A missing info compares as the default network, so this host's first appearance and its
    // deletion also start the walk. A change of tunnel addresses alone does not, which saves
    // visiting the whole trie.
    if ((oldInfo ? oldInfo->V4CIDR : ip::V4CIDR()) != (newInfo ? newInfo->V4CIDR : ip::V4CIDR())) {
      recheck(trie_.V4Trie(), v4Net, [](const L3NodeInfo& i) { return i.V4Addr; });
    }
    if ((oldInfo ? oldInfo->V6CIDR : ip::V6CIDR()) != (newInfo ? newInfo->V6CIDR : ip::V6CIDR())) {
      recheck(trie_.V6Trie(), v6Net, [](const L3NodeInfo& i) { return i.V6Addr; });
    }
  }
  // Adds or removes one reference per set tunnel address, as a single-host CIDR. An address used
  // for both VXLAN and WireGuard gets one reference of each type, so the calls for old and new
  // info must cover the same five fields.
  auto tunnelRefs = [&](const L3NodeInfo& info, bool add) {
    const std::pair<const std::optional<ip::Addr>*, RefType> refs[] = {
        {&info.IPIPAddr, RefType::kIPIP},           {&info.VXLANAddr, RefType::kVXLAN},
        {&info.VXLANV6Addr, RefType::kVXLAN},       {&info.WireguardAddr, RefType::kWireguard},
        {&info.WireguardV6Addr, RefType::kWireguard}};
    for (const auto& [addr, type] : refs) {
      if (!*addr) {
        continue;
      }
      if (add) {
        trie_.AddRef((*addr)->AsCIDR(), nodeName, type);
      } else {
        trie_.RemoveRef((*addr)->AsCIDR(), nodeName, type);
      }
    }
  };
  // Adding first keeps an unchanged tunnel address from dropping to no references.
  if (newInfo) {
    tunnelRefs(*newInfo, true);
  }
  if (oldInfo) {
    tunnelRefs(*oldInfo, false);
    nodeNameToNodeInfo_.erase(nodeName);
    // Host addresses go in the opposite order to tunnel references: one that both infos list is
    // removed here and added back below, before the caller flushes.
    for (const ip::CIDR& cidr : oldInfo->AddressesAsCIDRs()) {
      trie_.RemoveHost(cidr, nodeName);
    }
  }
  if (newInfo) {
    nodeNameToNodeInfo_[nodeName] = *newInfo;
    for (const ip::CIDR& cidr : newInfo->AddressesAsCIDRs()) {
      trie_.AddHost(cidr, nodeName);
    }
  }
  // Routes carry their node's address, so the ones counted for this node must be worked out again.
  // A workload route, for instance, outlives its deleted node but loses dst_node_ip.
  if (const auto* counted = nodeRoutes_.For(nodeName)) {
    for (const auto& [cidr, count] : *counted) {
      trie_.MarkCIDRDirty(cidr);
    }
  }
}

void L3RouteResolver::VisitAllRoutes(const ip::CIDRTrie<RouteInfo>& trie,
                                     const std::function<void(const ip::CIDR&, const std::string&)>& fn) {
  // Marking dirty does not change the trie's shape, so the walk may call back into it. The
  // node is the one the entry's route names, as the flush picks it: a reference before a host
  // address before a block.
  trie.Visit([&](const ip::CIDR& cidr, const RouteInfo& ri) {
    // Called per entry so that a walk over a large trie can go on reporting liveness.
    MaybeReportLive();
    if (!ri.Refs.empty()) {
      fn(cidr, ri.Refs.front().NodeName);
    } else if (!ri.Host.NodeNames.empty()) {
      fn(cidr, ri.Host.NodeNames.front());
    } else if (!ri.Blocks.empty()) {
      // An entry with no reference, host or block, such as a bare pool, names no node and gets no
      // callback.
      fn(cidr, ri.Blocks.front().NodeName);
    }
    return true;
  });
}

// Tells whether the node's address lies in this host's network of the family. It is false when
// either node has no stored info or the family is neither 4 nor 6.
bool L3RouteResolver::NodeInOurSubnet(const std::string& nodeName, int family) const {
  auto mine = nodeNameToNodeInfo_.find(myNodeName_);
  auto theirs = nodeNameToNodeInfo_.find(nodeName);
  if (mine == nodeNameToNodeInfo_.end() || theirs == nodeNameToNodeInfo_.end()) {
    return false;
  }
  if (family == 4) {
    // The default network has prefix length 0 and would contain every IPv4 address, so it is ruled
    // out before the containment check.
    return mine->second.V4CIDR != ip::V4CIDR() && mine->second.V4CIDR.ContainsV4(theirs->second.V4Addr);
  }
  if (family == 6) {
    return mine->second.V6CIDR != ip::V6CIDR() && mine->second.V6CIDR.ContainsV6(theirs->second.V6Addr);
  }
  return false;
}

}  // namespace nerova::tovak::calc
