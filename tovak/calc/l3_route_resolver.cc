/*
 * Feeds workload networks, IPAM blocks and IP pools into one trie of CIDRs and keeps a count of
 * routes per node beside it. RegisterWith chooses the sources by routeSource_. The workload, block
 * and pool handlers remember what they applied under each key, because a deletion carries no value
 * and the remembered entry tells what to take out. Each of them changes the trie first and then
 * calls flush. They share this state without taking a lock, so updates have to come one at a time.
 */
#include "tovak/calc/l3_route_resolver.h"

#include "api/ippool.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

#include <absl/strings/str_join.h>

#include <algorithm>
#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
namespace internalapi = apis::internalapi;

namespace {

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

}  // namespace

// The order of Addresses does not matter, while the single-valued fields and the list length have
// to match exactly; these are compared first because that is cheap.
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
      // The search starts at the same index and wraps round: with n = 3 and i = 2 it looks at 2, 0
      // and 1. An empty list never gets here, so the modulo cannot divide by zero.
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

// The text says hostnameRoute, not the type's name, which matters when searching logs for it.
std::string nodenameRoute::String() const {
  return stdx::gofmt::Sprintf("hostnameRoute(dst: %s, node: %s)", dst.String(), nodeName);
}

// A missing node or CIDR starts at zero and becomes 1. Counting is needed because several
// workloads, or a workload and a block, can give the same node the same CIDR.
void nodeRoutes::Add(const std::string& nodeName, const ip::CIDR& cidr) { ++cache_[nodeName][cidr]; }

// Undoes one Add of the same pair. Removing more often than adding is a programming error and
// panics, both for an unknown node and for a count that would fall below zero.
void nodeRoutes::Remove(const std::string& nodeName, const ip::CIDR& cidr) {
  nodenameRoute route{.nodeName = nodeName, .dst = cidr};
  auto node = cache_.find(nodeName);
  if (node == cache_.end()) {
    log::WithField("route", route.String()).Panic("BUG: Asked to decref for node that doesn't exist");
  }
  // A CIDR the node does not have is created here at 0, drops to -1 and so reaches the panic
  // below.
  int64_t& count = node->second[cidr];
  --count;
  if (count < 0) {
    log::WithField("route", route.String()).Panic("BUG: Asked to decref a route past 0.");
  }
  if (count == 0) {
    // The reference count points into this map and must not be used after the erase. Dropping a
    // node's empty map as well lets For answer null for a node without routes.
    node->second.erase(cidr);
    if (node->second.empty()) {
      cache_.erase(node);
    }
  }
}

// The pointer leads into the cache, so it must not be kept across an Add or Remove, which can move
// or erase the entry.
const absl::flat_hash_map<ip::CIDR, int64_t>* nodeRoutes::For(const std::string& nodeName) const {
  auto it = cache_.find(nodeName);
  return it == cache_.end() ? nullptr : &it->second;
}

L3RouteResolver::L3RouteResolver(std::string hostname, RouteCallbacks& callbacks, std::string routeSource,
                                 stdx::clock::Clock& clock)
    : myNodeName_(std::move(hostname)), callbacks_(callbacks), routeSource_(std::move(routeSource)), clock_(clock) {
  log::Info("Creating L3 route resolver");
  // Lets long work inside the trie report that the resolver is still alive. The callback holds
  // this, so the resolver has to stay at its address.
  trie_.SetOnAlive([this] { maybeReportLive(); });
}

void L3RouteResolver::RegisterWith(dispatcher::Dispatcher& allUpdDispatcher,
                                   dispatcher::Dispatcher& localEndpointDispatcher) {
  allUpdDispatcher.Register(model::ResourceKey{}, [this](const backend::api::Update& u) { return OnResourceUpdate(u); });
  allUpdDispatcher.Register(model::IPPoolKey{}, [this](const backend::api::Update& u) { return OnPoolUpdate(u); });
  log::WithField("routeSource", routeSource_).Info("Registering for L3 route updates");
  // With "WorkloadIPs" the workloads of all nodes are read and blocks are not. Any other value
  // takes routes from blocks and reads workloads from the local endpoint dispatcher alone.
  if (routeSource_ == "WorkloadIPs") {
    allUpdDispatcher.Register(model::WorkloadEndpointKey{},
                              [this](const backend::api::Update& u) { return OnWorkloadUpdate(u); });
    return;
  }
  allUpdDispatcher.Register(model::BlockKey{}, [this](const backend::api::Update& u) { return OnBlockUpdate(u); });
  localEndpointDispatcher.Register(model::WorkloadEndpointKey{},
                                   [this](const backend::api::Update& u) { return OnWorkloadUpdate(u); });
}

// A deletion leaves newNets empty and then runs through the same comparison as an update. IPv4
// networks go before IPv6 ones, and the comparison is sensitive to order; a mere reordering adds
// and removes each network once and leaves the counts as they were.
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
  // Going from networks A, B to B, C takes B from 1 to 2 and back to 1, raises C to 1 and drops A
  // to 0. A network skipped as not canonical when added is skipped here too, so the counts stay
  // balanced.
  for (const net::IPNet& n : oldNets) {
    if (std::optional<ip::CIDR> cidr = CanonicalCIDR(n, key->String())) {
      trie_.RemoveRef(cidr, host, RefType::kWorkload);
      nodeRoutes_.Remove(host, *cidr);
    }
  }
  // Workloads without networks are not kept, so a missing entry and an empty list mean the same to
  // the comparison above.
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
    // The block holds its network as text, so it is parsed here under the same canonical rule. A
    // refused network loses just the block-wide route; those of single addresses remain.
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

// Compares the routes the block should have with the cached ones, collects the differences in two
// lists, and only then touches the trie and the counts.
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
      // The iterator steps on before the erase makes its old position invalid.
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
    // Deleting a block that was never cached changes nothing. The cached set is erased last
    // because the loop reads from it.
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
      // This case is tested before the encapsulation modes, so a pool used for load balancers
      // alone gets NONE even with vxlanMode set. For other pools VXLAN wins if both modes are set.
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
      // The old type has to be read before the assignment to allPools_ below, which may insert and
      // so invalidate the iterator old. A new pool is logged with old type NONE.
      log::WithFields({{"oldType", pb::IPPoolType_Name(old == allPools_.end() ? pb::NONE : old->second.PoolType)},
                       {"newType", pb::IPPoolType_Name(info.PoolType)},
                       {"newPool", info.CIDR.String()}})
          .Info("Pool update");
      allPools_[poolKey] = info;
      trie_.UpdatePool(info.CIDR, info.PoolType, info.NATOutgoing, info.CrossSubnet);
    }
  } else if (old != allPools_.end()) {
    // Copied out first, because the erase destroys the entry and the trie still needs the CIDR.
    ip::CIDR cidr = old->second.CIDR;
    allPools_.erase(old);
    trie_.RemovePool(cidr);
  }
  flush();
  return false;
}

}  // namespace nerova::tovak::calc
