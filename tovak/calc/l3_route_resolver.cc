#include "tovak/calc/l3_route_resolver.h"

#include "api/ippool.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/validate.h"
#include "lib/resources/node_address.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

#include <absl/strings/str_join.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
namespace internalapi = apis::internalapi;

namespace {

constexpr auto kLiveReportInterval = std::chrono::milliseconds(100);

/// Whether every address bit after the prefix is zero: a network given with a mask that is
/// not a prefix is not, and would sit in the wrong place of the trie.
bool IsCanonical(const ip::CIDR& cidr) {
  if (const ip::V4CIDR* c4 = cidr.V4()) {
    return ip::V4CIDR(c4->Addr(), c4->Prefix()) == *c4;
  }
  return ip::V6CIDR(cidr.V6()->Addr(), cidr.V6()->Prefix()) == *cidr.V6();
}

/// The network as a canonical CIDR; nothing, with a warning naming owner, when it has none.
std::optional<ip::CIDR> CanonicalCIDR(const net::IPNet& net, const std::string& owner) {
  std::optional<ip::CIDR> cidr = ip::CIDRFromIPNet(net);
  if (!cidr || !IsCanonical(*cidr)) {
    log::WithFields({{"cidr", net.String()}, {"owner", owner}})
        .Warn("Skipping a network that is not a canonical CIDR.");
    return std::nullopt;
  }
  return cidr;
}

std::optional<ip::Addr> ParseAddr(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  return ip::FromString(text);
}

}  // namespace

bool l3rrNodeInfo::Equal(const l3rrNodeInfo& other) const {
  if (V4Addr != other.V4Addr || V4CIDR != other.V4CIDR || V6Addr != other.V6Addr || V6CIDR != other.V6CIDR ||
      IPIPAddr != other.IPIPAddr || VXLANAddr != other.VXLANAddr || VXLANV6Addr != other.VXLANV6Addr ||
      WireguardAddr != other.WireguardAddr || WireguardV6Addr != other.WireguardV6Addr ||
      Addresses.size() != other.Addresses.size()) {
    return false;
  }
  const size_t n = Addresses.size();
  for (size_t i = 0; i < n; ++i) {
    bool found = false;
    // Lists in the same order match at the first look.
    for (size_t j = 0; j < n && !found; ++j) {
      found = other.Addresses[(i + j) % n] == Addresses[i];
    }
    if (!found) {
      return false;
    }
  }
  return true;
}

std::vector<ip::CIDR> l3rrNodeInfo::AddressesAsCIDRs() const {
  absl::flat_hash_set<ip::Addr> seen;
  std::vector<ip::CIDR> out;
  auto add = [&](const ip::Addr& a) {
    if (a == ip::Addr(ip::V4Addr()) || a == ip::Addr(ip::V6Addr())) {
      return;
    }
    if (seen.insert(a).second) {
      out.push_back(a.AsCIDR());
    }
  };
  add(V4Addr);
  add(V6Addr);
  for (const ip::Addr& a : Addresses) {
    add(a);
  }
  return out;
}

std::string nodenameRoute::String() const {
  return stdx::gofmt::Sprintf("hostnameRoute(dst: %s, node: %s)", dst.String(), nodeName);
}

void nodeRoutes::Add(const std::string& nodeName, const ip::CIDR& cidr) { ++cache_[nodeName][cidr]; }

void nodeRoutes::Remove(const std::string& nodeName, const ip::CIDR& cidr) {
  nodenameRoute route{.nodeName = nodeName, .dst = cidr};
  auto node = cache_.find(nodeName);
  if (node == cache_.end()) {
    log::WithField("route", route.String()).Panic("BUG: Asked to decref for node that doesn't exist");
  }
  int64_t& count = node->second[cidr];
  --count;
  if (count < 0) {
    log::WithField("route", route.String()).Panic("BUG: Asked to decref a route past 0.");
  }
  if (count == 0) {
    node->second.erase(cidr);
    if (node->second.empty()) {
      cache_.erase(node);
    }
  }
}

const absl::flat_hash_map<ip::CIDR, int64_t>* nodeRoutes::For(const std::string& nodeName) const {
  auto it = cache_.find(nodeName);
  return it == cache_.end() ? nullptr : &it->second;
}

L3RouteResolver::L3RouteResolver(std::string hostname, RouteCallbacks& callbacks, std::string routeSource,
                                 stdx::clock::Clock& clock)
    : myNodeName_(std::move(hostname)), callbacks_(callbacks), routeSource_(std::move(routeSource)), clock_(clock) {
  log::Info("Creating L3 route resolver");
  trie_.SetOnAlive([this] { maybeReportLive(); });
}

void L3RouteResolver::RegisterWith(dispatcher::Dispatcher& allUpdDispatcher,
                                   dispatcher::Dispatcher& localEndpointDispatcher) {
  allUpdDispatcher.Register(model::ResourceKey{}, [this](const backend::api::Update& u) { return OnResourceUpdate(u); });
  allUpdDispatcher.Register(model::IPPoolKey{}, [this](const backend::api::Update& u) { return OnPoolUpdate(u); });
  log::WithField("routeSource", routeSource_).Info("Registering for L3 route updates");
  if (routeSource_ == "WorkloadIPs") {
    allUpdDispatcher.Register(model::WorkloadEndpointKey{},
                              [this](const backend::api::Update& u) { return OnWorkloadUpdate(u); });
    return;
  }
  allUpdDispatcher.Register(model::BlockKey{}, [this](const backend::api::Update& u) { return OnBlockUpdate(u); });
  localEndpointDispatcher.Register(model::WorkloadEndpointKey{},
                                   [this](const backend::api::Update& u) { return OnWorkloadUpdate(u); });
}

bool L3RouteResolver::OnWorkloadUpdate(const backend::api::Update& update) {
  const auto* key = update.key.Get<model::WorkloadEndpointKey>();
  if (key == nullptr) {
    log::WithField("key", update.key.String()).Panic("Unexpected key type for WorkloadEndpoint update");
  }
  std::vector<net::IPNet> newNets;
  if (update.value) {
    const auto* wep = update.value.Get<model::WorkloadEndpoint>();
    if (wep == nullptr) {
      log::Panic("Encountered unexpected value type when handling WorkloadEndpoint update");
    }
    if (wep->ipv4Nets) {
      newNets.insert(newNets.end(), wep->ipv4Nets->begin(), wep->ipv4Nets->end());
    }
    if (wep->ipv6Nets) {
      newNets.insert(newNets.end(), wep->ipv6Nets->begin(), wep->ipv6Nets->end());
    }
    std::vector<std::string> texts;
    for (const net::IPNet& n : newNets) {
      texts.push_back(n.String());
    }
    log::WithFields({{"workload", key->String()}, {"newCIDRs", "[" + absl::StrJoin(texts, " ") + "]"}})
        .Debug("Workload update");
  }
  auto old = workloadIDToCIDRs_.find(*key);
  const std::vector<net::IPNet> oldNets = old == workloadIDToCIDRs_.end() ? std::vector<net::IPNet>{} : old->second;
  if (oldNets == newNets) {
    log::Debug("No change to CIDRs, ignore.");
    flush();
    return false;
  }
  const std::string& host = key->Host();
  // Adding first keeps a network in both lists from dropping to no references.
  for (const net::IPNet& n : newNets) {
    if (std::optional<ip::CIDR> cidr = CanonicalCIDR(n, key->String())) {
      trie_.AddRef(cidr, host, RefType::kWorkload);
      nodeRoutes_.Add(host, *cidr);
    }
  }
  for (const net::IPNet& n : oldNets) {
    if (std::optional<ip::CIDR> cidr = CanonicalCIDR(n, key->String())) {
      trie_.RemoveRef(cidr, host, RefType::kWorkload);
      nodeRoutes_.Remove(host, *cidr);
    }
  }
  if (newNets.empty()) {
    workloadIDToCIDRs_.erase(*key);
  } else {
    workloadIDToCIDRs_[*key] = std::move(newNets);
  }
  flush();
  return false;
}

absl::flat_hash_map<std::string, nodenameRoute> L3RouteResolver::routesFromBlock(
    const backend::api::Update& update) const {
  const auto* block = update.value.Get<model::AllocationBlock>();
  if (block == nullptr) {
    log::Panic("Encountered unexpected value type when handling Block update");
  }
  absl::flat_hash_map<std::string, nodenameRoute> routes;
  for (const model::Allocation& alloc : block->NonAffineAllocations()) {
    if (alloc.host.empty()) {
      log::WithField("IP", alloc.addr.String())
          .Warn("Unable to create route for IP; the node it belongs to was not recorded in IPAM");
      continue;
    }
    ip::CIDR cidr = ip::CIDRFromNetIP(alloc.addr);
    routes[cidr.String()] = nodenameRoute{.nodeName = alloc.host, .dst = cidr};
  }
  std::string host = block->Host();
  if (!host.empty()) {
    log::WithField("host", host).Debug("Block has a host, including block-via-host route");
    Result<ip::CIDR> cidr = ip::CIDRFromString(block->cidr);
    if (!cidr || !IsCanonical(*cidr)) {
      log::WithFields({{"cidr", block->cidr}, {"owner", update.key.String()}})
          .Warn("Skipping a network that is not a canonical CIDR.");
    } else {
      routes[cidr->String()] = nodenameRoute{.nodeName = host, .dst = *cidr};
    }
  }
  return routes;
}

bool L3RouteResolver::OnBlockUpdate(const backend::api::Update& update) {
  if (update.key.Get<model::BlockKey>() == nullptr) {
    log::WithField("key", update.key.String()).Panic("Unexpected key type for Block update");
  }
  const std::string blockKey = update.key.String();
  if (update.value) {
    absl::flat_hash_map<std::string, nodenameRoute> desired = routesFromBlock(update);
    log::WithField("numRoutes", desired.size()).Debug("IPAM block update");
    absl::flat_hash_set<nodenameRoute>& cached = blockToRoutes_[blockKey];
    std::vector<nodenameRoute> stale;
    std::vector<nodenameRoute> fresh;
    for (auto it = cached.begin(); it != cached.end();) {
      maybeReportLive();
      auto want = desired.find(it->Key());
      if (want != desired.end() && want->second == *it) {
        ++it;
        continue;
      }
      log::WithField("route", it->String()).Debug("Found stale route");
      stale.push_back(*it);
      cached.erase(it++);
    }
    for (const auto& [text, route] : desired) {
      maybeReportLive();
      if (cached.contains(route)) {
        log::WithField("newRoute", route.String()).Debug("Desired route already exists, skip");
        continue;
      }
      log::WithField("route", route.String()).Debug("Found new route");
      cached.insert(route);
      fresh.push_back(route);
    }
    // Stale first: a CIDR's block entry is not counted, and one whose node changed is both.
    for (const nodenameRoute& r : stale) {
      trie_.RemoveBlockRoute(r.dst);
      nodeRoutes_.Remove(r.nodeName, r.dst);
    }
    for (const nodenameRoute& r : fresh) {
      trie_.UpdateBlockRoute(r.dst, r.nodeName);
      nodeRoutes_.Add(r.nodeName, r.dst);
    }
  } else {
    log::WithField("update", update.key.String()).Debug("IPAM block deleted");
    if (auto it = blockToRoutes_.find(blockKey); it != blockToRoutes_.end()) {
      for (const nodenameRoute& r : it->second) {
        trie_.RemoveBlockRoute(r.dst);
        nodeRoutes_.Remove(r.nodeName, r.dst);
      }
      blockToRoutes_.erase(it);
    }
  }
  flush();
  return false;
}

bool L3RouteResolver::OnResourceUpdate(const backend::api::Update& update) {
  const auto* key = update.key.Get<model::ResourceKey>();
  if (key == nullptr || key->kind != internalapi::kKindNode) {
    return false;
  }
  const std::string& nodeName = key->name;
  log::WithFields({{"node", nodeName}, {"update", update.key.String()}}).Debug("OnResourceUpdate triggered");
  std::optional<l3rrNodeInfo> info;
  const auto* node = update.value ? update.value.Get<internalapi::Node>() : nullptr;
  if (node != nullptr) {
    const internalapi::NodeSpec& spec = node->spec;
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
        if (!addr || addr->V6() == nullptr) {
          log::WithField("error", parsed ? std::string("not an IPv6 address") : parsed.error().Message())
              .Panic("Failed to parse already-validated IPv6 address");
        }
        info->V6Addr = *addr->V6();
        info->V6CIDR = ip::V6CIDR(*addr->V6(), static_cast<uint8_t>(parsed->net.mask.PrefixSize().first));
      }
    } else {
      auto find = [&](int family) {
        std::optional<resources::NodeAddressMatch> m = resources::FindNodeAddress(*node, internalapi::kInternalIP, family);
        if (!m) {
          m = resources::FindNodeAddress(*node, internalapi::kExternalIP, family);
        }
        return m;
      };
      std::optional<resources::NodeAddressMatch> v4 = find(4);
      std::optional<resources::NodeAddressMatch> v6 = find(6);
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
    if (info) {
      if (spec.wireguard) {
        info->WireguardAddr = ParseAddr(spec.wireguard->interfaceIPv4Address);
        info->WireguardV6Addr = ParseAddr(spec.wireguard->interfaceIPv6Address);
      }
      if (spec.bgp) {
        info->IPIPAddr = ParseAddr(spec.bgp->ipv4IPIPTunnelAddr);
      }
      info->VXLANAddr = ParseAddr(spec.ipv4VXLANTunnelAddr);
      info->VXLANV6Addr = ParseAddr(spec.ipv6VXLANTunnelAddr);
      if (spec.addresses) {
        for (const internalapi::NodeAddress& entry : *spec.addresses) {
          Result<ip::CIDR> parsed = ip::ParseCIDROrIP(entry.address);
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
  onNodeUpdate(nodeName, info);
  flush();
  return false;
}

void L3RouteResolver::onNodeUpdate(const std::string& nodeName, const std::optional<l3rrNodeInfo>& newInfo) {
  std::optional<l3rrNodeInfo> oldInfo;
  if (auto it = nodeNameToNodeInfo_.find(nodeName); it != nodeNameToNodeInfo_.end()) {
    oldInfo = it->second;
  }
  if (!newInfo && !oldInfo) {
    return;
  }
  if (newInfo && oldInfo && oldInfo->Equal(*newInfo)) {
    return;
  }
  if (nodeName == myNodeName_) {
    // Routes to nodes whose same-subnet status flips with this host's network of a family.
    auto recheck = [&](const ip::CIDRTrie<RouteInfo>& trie, auto networkOf, auto addrOf) {
      visitAllRoutes(trie, [&](const ip::CIDR& cidr, const std::string& node) {
        auto other = nodeNameToNodeInfo_.find(node);
        if (node == myNodeName_ || other == nodeNameToNodeInfo_.end()) {
          return;
        }
        // As nodeInOurSubnet has it: a host without a network of the family (/0) has no
        // node in its subnet.
        const ip::Addr addr(addrOf(other->second));
        auto inside = [&](const std::optional<l3rrNodeInfo>& mine) {
          if (!mine) {
            return false;
          }
          const ip::CIDR network(networkOf(*mine));
          return network.Prefix() != 0 && network.Contains(addr);
        };
        bool before = inside(oldInfo);
        bool now = inside(newInfo);
        if (before != now) {
          log::WithField("route", nodenameRoute{node, cidr}.String()).Debug("Update to our subnet invalidated route");
          trie_.MarkCIDRDirty(cidr);
        }
      });
    };
    auto v4Net = [](const l3rrNodeInfo& i) { return i.V4CIDR; };
    auto v6Net = [](const l3rrNodeInfo& i) { return i.V6CIDR; };
    if ((oldInfo ? oldInfo->V4CIDR : ip::V4CIDR()) != (newInfo ? newInfo->V4CIDR : ip::V4CIDR())) {
      recheck(trie_.V4Trie(), v4Net, [](const l3rrNodeInfo& i) { return i.V4Addr; });
    }
    if ((oldInfo ? oldInfo->V6CIDR : ip::V6CIDR()) != (newInfo ? newInfo->V6CIDR : ip::V6CIDR())) {
      recheck(trie_.V6Trie(), v6Net, [](const l3rrNodeInfo& i) { return i.V6Addr; });
    }
  }
  auto tunnelRefs = [&](const l3rrNodeInfo& info, bool add) {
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
  if (const auto* counted = nodeRoutes_.For(nodeName)) {
    for (const auto& [cidr, count] : *counted) {
      trie_.MarkCIDRDirty(cidr);
    }
  }
}

void L3RouteResolver::visitAllRoutes(const ip::CIDRTrie<RouteInfo>& trie,
                                     const std::function<void(const ip::CIDR&, const std::string&)>& fn) {
  // Marking dirty does not change the trie's shape, so the walk may call back into it. The
  // node is the one the entry's route names, as the flush picks it: a reference before a host
  // address before a block.
  trie.Visit([&](const ip::CIDR& cidr, const RouteInfo& ri) {
    maybeReportLive();
    if (!ri.Refs.empty()) {
      fn(cidr, ri.Refs.front().NodeName);
    } else if (!ri.Host.NodeNames.empty()) {
      fn(cidr, ri.Host.NodeNames.front());
    } else if (!ri.Blocks.empty()) {
      fn(cidr, ri.Blocks.front().NodeName);
    }
    return true;
  });
}

bool L3RouteResolver::nodeInOurSubnet(const std::string& nodeName, int family) const {
  auto mine = nodeNameToNodeInfo_.find(myNodeName_);
  auto theirs = nodeNameToNodeInfo_.find(nodeName);
  if (mine == nodeNameToNodeInfo_.end() || theirs == nodeNameToNodeInfo_.end()) {
    return false;
  }
  if (family == 4) {
    return mine->second.V4CIDR != ip::V4CIDR() && mine->second.V4CIDR.ContainsV4(theirs->second.V4Addr);
  }
  if (family == 6) {
    return mine->second.V6CIDR != ip::V6CIDR() && mine->second.V6CIDR.ContainsV6(theirs->second.V6Addr);
  }
  return false;
}

bool L3RouteResolver::OnPoolUpdate(const backend::api::Update& update) {
  const std::string poolKey = update.key.String();
  auto old = allPools_.find(poolKey);
  if (update.value) {
    const auto* pool = update.value.Get<model::IPPool>();
    if (pool == nullptr) {
      log::Panic("Encountered unexpected value type when handling Pool update");
    }
    std::optional<ip::CIDR> cidr = CanonicalCIDR(pool->cidr, poolKey);
    if (cidr) {
      l3rrPoolInfo info{.CIDR = *cidr};
      const bool loadBalancerOnly = pool->allowedUses && pool->allowedUses->size() == 1 &&
                                    pool->allowedUses->front() == api::kIPPoolAllowedUseLoadBalancer;
      if (loadBalancerOnly) {
        info.PoolType = pb::NONE;
      } else if (!pool->vxlanMode.empty()) {
        info.PoolType = pb::VXLAN;
      } else if (!pool->ipipMode.empty()) {
        info.PoolType = pb::IPIP;
      } else {
        info.PoolType = pb::NO_ENCAP;
      }
      info.NATOutgoing = pool->masquerade;
      info.CrossSubnet = pool->ipipMode == "cross-subnet" || pool->vxlanMode == "cross-subnet";
      log::WithFields({{"oldType", pb::IPPoolType_Name(old == allPools_.end() ? pb::NONE : old->second.PoolType)},
                       {"newType", pb::IPPoolType_Name(info.PoolType)},
                       {"newPool", info.CIDR.String()}})
          .Info("Pool update");
      allPools_[poolKey] = info;
      trie_.UpdatePool(info.CIDR, info.PoolType, info.NATOutgoing, info.CrossSubnet);
    }
  } else if (old != allPools_.end()) {
    ip::CIDR cidr = old->second.CIDR;
    allPools_.erase(old);
    trie_.RemovePool(cidr);
  }
  flush();
  return false;
}

void L3RouteResolver::flush() {
  std::vector<ip::CIDRTrieEntry<RouteInfo>> path;
  // Taken whole first: sending a route marks its own CIDR again, which is dropped after.
  for (const ip::CIDR& cidr : trie_.TakeDirtyCIDRs()) {
    log::WithField("cidr", cidr.String()).Debug("Flushing dirty route");
    path = std::as_const(trie_).trieForCIDR(cidr).LookupPath(std::move(path), cidr);
    if (path.empty()) {
      log::Debug("CIDR not in trie, ignoring.");
      continue;
    }
    const RouteInfo& own = path.back().data;
    if (own.WasSent && !own.IsValidRoute()) {
      log::Debug("CIDR was sent before but now needs to be removed.");
      callbacks_.OnRouteRemove(cidr.String());
      trie_.SetRouteSent(cidr, false);
      continue;
    }
    auto rt = std::make_shared<pb::RouteUpdate>();
    rt->set_dst(cidr.String());
    bool crossSubnet = false;
    bool haveBlock = false;
    std::string firstBlockNode;
    bool exactBlock = false;
    bool haveHost = false;
    bool sawTunnel = false;
    int types = 0;
    int blockTypes = 0;
    for (const ip::CIDRTrieEntry<RouteInfo>& entry : path) {
      const RouteInfo& ri = entry.data;
      if (!ri.Pools.empty()) {
        const Pool& p = ri.Pools.front();
        if (p.Type != pb::NONE) {
          log::WithField("type", pb::IPPoolType_Name(p.Type)).Debug("Found containing IP pool.");
          rt->set_ip_pool_type(p.Type);
        }
        if (p.NATOutgoing) {
          log::Debug("NAT outgoing enabled on this CIDR.");
          rt->set_nat_outgoing(true);
        }
        if (p.CrossSubnet) {
          log::Debug("Cross-subnet enabled on this CIDR.");
          crossSubnet = true;
        }
      }
      if (!ri.Blocks.empty()) {
        const std::string& node = ri.Blocks.front().NodeName;
        if (haveBlock && node != firstBlockNode) {
          log::Debug("Borrowed block IP");
          rt->set_borrowed(true);
        } else {
          firstBlockNode = node;
          haveBlock = true;
        }
        rt->set_dst_node_name(node);
        if (entry.cidr == cidr) {
          exactBlock = true;
        }
        if (node == myNodeName_) {
          log::Debug("Local workload route (from block).");
          blockTypes |= pb::LOCAL_WORKLOAD;
        } else {
          log::Debug("Remote workload route (from block).");
          blockTypes |= pb::REMOTE_WORKLOAD;
        }
      }
      if (!ri.Host.NodeNames.empty()) {
        const std::string& host = ri.Host.NodeNames.front();
        rt->set_dst_node_name(host);
        if (host == myNodeName_) {
          log::Debug("Local host route.");
          types |= pb::LOCAL_HOST;
        } else {
          log::Debug("Remote host route.");
          types |= pb::REMOTE_HOST;
        }
        haveHost = true;
      }
      if (!ri.Refs.empty()) {
        const Ref& first = ri.Refs.front();
        rt->set_dst_node_name(first.NodeName);
        if (haveBlock && first.NodeName != firstBlockNode) {
          log::Debug("Borrowed ref IP");
          rt->set_borrowed(true);
        }
        if (first.RefType == RefType::kWorkload) {
          if (first.NodeName == myNodeName_) {
            rt->set_local_workload(true);
            types |= pb::LOCAL_WORKLOAD;
          } else {
            types |= pb::REMOTE_WORKLOAD;
          }
        } else {
          types |= first.NodeName == myNodeName_ ? pb::LOCAL_TUNNEL : pb::REMOTE_TUNNEL;
          pb::TunnelType* tunnel = rt->mutable_tunnel_type();
          tunnel->Clear();
          for (const Ref& ref : ri.Refs) {
            if (ref.NodeName != first.NodeName) {
              continue;
            }
            switch (ref.RefType) {
              case RefType::kIPIP:
                tunnel->set_ipip(true);
                break;
              case RefType::kVXLAN:
                tunnel->set_vxlan(true);
                break;
              case RefType::kWireguard:
                tunnel->set_wireguard(true);
                break;
              case RefType::kWorkload:
                break;
            }
          }
          sawTunnel = true;
        }
      }
    }
    if (haveBlock && !haveHost && (exactBlock || !sawTunnel)) {
      types |= blockTypes;
    }
    rt->set_types(static_cast<pb::RouteType>(types));
    int family = 0;
    if (!rt->dst_node_name().empty()) {
      if (auto node = nodeNameToNodeInfo_.find(rt->dst_node_name()); node != nodeNameToNodeInfo_.end()) {
        family = cidr.Version();
        if (cidr.V4() && node->second.V4Addr != ip::V4Addr()) {
          rt->set_dst_node_ip(node->second.V4Addr.String());
        } else if (cidr.V6() && node->second.V6Addr != ip::V6Addr()) {
          rt->set_dst_node_ip(node->second.V6Addr.String());
        }
      }
    }
    rt->set_same_subnet(crossSubnet && nodeInOurSubnet(rt->dst_node_name(), family));
    if (rt->dst() == "0.0.0.0/32" || rt->dst() == "::/128") {
      continue;
    }
    log::WithField("route", rt->ShortDebugString()).Debug("Sending route");
    callbacks_.OnRouteUpdate(std::move(rt));
    trie_.SetRouteSent(cidr, true);
  }
  // Sending marks each sent CIDR again; nothing else was marked during the walk.
  trie_.TakeDirtyCIDRs();
}

void L3RouteResolver::maybeReportLive() {
  stdx::clock::MonoTime now = clock_.Monotonic();
  if (lastLiveReport_ && now - *lastLiveReport_ < kLiveReportInterval) {
    return;
  }
  OnAlive();
  lastLiveReport_ = now;
}

}  // namespace nerova::tovak::calc
