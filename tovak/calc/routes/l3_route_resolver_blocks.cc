// The L3 route resolver's IPAM blocks and pools: the routes each block's affinity and allocations
// give, and the pools' types and flags in the trie.

#include "tovak/calc/routes/l3_route_resolver.h"

#include "api/ippool.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "platform/log/log.h"

#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using internal::CanonicalCIDR;
using internal::IsCanonical;

absl::flat_hash_map<std::string, NodeNameRoute> L3RouteResolver::RoutesFromBlock(
    const backend::api::Update& update) const {
  const auto* block = update.value.Get<model::AllocationBlock>();
  if (block == nullptr) {
    log::Panic("Encountered unexpected value type when handling Block update");
  }
  absl::flat_hash_map<std::string, NodeNameRoute> routes;
  for (const model::Allocation& alloc : block->NonAffineAllocations()) {
    if (alloc.host.empty()) {
      log::WithField("IP", alloc.addr.String())
          .Warn("Unable to create route for IP; the node it belongs to was not recorded in IPAM");
      continue;
    }
    ip::CIDR cidr = ip::CIDRFromNetIP(alloc.addr);
    routes[cidr.String()] = NodeNameRoute{.nodeName = alloc.host, .dst = cidr};
  }
  std::string host = block->Host();
  if (!host.empty()) {
    log::WithField("host", host).Debug("Block has a host, including block-via-host route");
    Result<ip::CIDR> cidr = ip::CIDRFromString(block->cidr);
    if (!cidr || !IsCanonical(*cidr)) {
      log::WithFields({{"cidr", block->cidr}, {"owner", update.key.String()}})
          .Warn("Skipping a network that is not a canonical CIDR.");
    } else {
      routes[cidr->String()] = NodeNameRoute{.nodeName = host, .dst = *cidr};
    }
  }
  return routes;
}

// Applies only the difference between the routes the block gives now and those in blockToRoutes_.
// That set must mirror what this block has put into trie_ and nodeRoutes_, because a deletion
// carries no value and is undone from the set alone.
bool L3RouteResolver::OnBlockUpdate(const backend::api::Update& update) {
  if (update.key.Get<model::BlockKey>() == nullptr) {
    log::WithField("key", update.key.String()).Panic("Unexpected key type for Block update");
  }
  const std::string blockKey = update.key.String();
  if (update.value) {
    absl::flat_hash_map<std::string, NodeNameRoute> desired = RoutesFromBlock(update);
    log::WithField("numRoutes", desired.size()).Debug("IPAM block update");
    // Creates an empty set for a block not seen before. The reference is held through both loops,
    // so nothing may insert into blockToRoutes_ meanwhile, as a rehash would move the set.
    absl::flat_hash_set<NodeNameRoute>& cached = blockToRoutes_[blockKey];
    std::vector<NodeNameRoute> stale;
    std::vector<NodeNameRoute> fresh;
    for (auto it = cached.begin(); it != cached.end();) {
      // Called for each route, so that a block with many of them still reports liveness; the call
      // limits its own rate.
      MaybeReportLive();
      auto want = desired.find(it->Key());
      if (want != desired.end() && want->second == *it) {
        ++it;
        continue;
      }
      log::WithField("route", it->String()).Debug("Found stale route");
      stale.push_back(*it);
      // The iterator steps on before the erase, which invalidates only the erased element's
      // iterator in this container.
      cached.erase(it++);
    }
    for (const auto& [text, route] : desired) {
      MaybeReportLive();
      if (cached.contains(route)) {
        log::WithField("newRoute", route.String()).Debug("Desired route already exists, skip");
        continue;
      }
      log::WithField("route", route.String()).Debug("Found new route");
      cached.insert(route);
      fresh.push_back(route);
    }
    // Stale first: a CIDR's block entry is not counted, and one whose node changed is both.
    for (const NodeNameRoute& r : stale) {
      trie_.RemoveBlockRoute(r.dst);
      nodeRoutes_.Remove(r.nodeName, r.dst);
    }
    for (const NodeNameRoute& r : fresh) {
      trie_.UpdateBlockRoute(r.dst, r.nodeName);
      nodeRoutes_.Add(r.nodeName, r.dst);
    }
  } else {
    log::WithField("update", update.key.String()).Debug("IPAM block deleted");
    if (auto it = blockToRoutes_.find(blockKey); it != blockToRoutes_.end()) {
      for (const NodeNameRoute& r : it->second) {
        trie_.RemoveBlockRoute(r.dst);
        nodeRoutes_.Remove(r.nodeName, r.dst);
      }
      blockToRoutes_.erase(it);
    }
  }
  Flush();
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
      L3PoolInfo info{.CIDR = *cidr};
      // Only a list holding exactly this one use counts. A missing list, or one that names a
      // second use, leaves the pool to be typed by its encapsulation mode.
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
      // The old entry is read before the assignment below, because inserting into allPools_ can
      // invalidate the iterator.
      log::WithFields({{"oldType", pb::IPPoolType_Name(old == allPools_.end() ? pb::NONE : old->second.PoolType)},
                       {"newType", pb::IPPoolType_Name(info.PoolType)},
                       {"newPool", info.CIDR.String()}})
          .Info("Pool update");
      allPools_[poolKey] = info;
      trie_.UpdatePool(info.CIDR, info.PoolType, info.NATOutgoing, info.CrossSubnet);
    }
  } else if (old != allPools_.end()) {
    // The deletion has no value to read the CIDR from, so it comes from the remembered pool,
    // copied out before the erase invalidates it.
    ip::CIDR cidr = old->second.CIDR;
    allPools_.erase(old);
    trie_.RemovePool(cidr);
  }
  Flush();
  return false;
}

}  // namespace nerova::tovak::calc
