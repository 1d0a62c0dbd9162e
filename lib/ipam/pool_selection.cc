// Which pools a request may draw from, and the host's affine blocks in them.

#include "api/constants/constants.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/ipam/block_store.h"
#include "lib/ipam/block_internal.h"
#include "lib/ipam/errors.h"
#include "lib/ipam/ipam_client.h"
#include "lib/ipam/reserved.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

namespace nerova::ipam {

namespace model = backend::model;
namespace internalapi = apis::internalapi;

namespace {

namespace log = platform::log;


// The node standing for load-balancer addresses, which belong to no host: it has no labels.
internalapi::Node LoadBalancerNode() {
  // Built in memory and never read from the datastore; the callers below use it only to evaluate
  // pool selectors. Its name does not replace the host in the affinity, which keeps the host the
  // caller passed.
  internalapi::Node node;
  node.typeMeta.kind = std::string(internalapi::kKindNode);
  node.typeMeta.apiVersion = std::string(api::constants::kGroupVersion);
  node.metadata.name = "load-balancer";
  return node;
}

std::string PoolNames(std::span<const api::IPPool> pools) {
  std::vector<std::string> names;
  names.reserve(pools.size());
  for (const api::IPPool& pool : pools) {
    names.push_back(pool.metadata.name);
  }
  return stdx::gofmt::Sprintf("%v", names);
}


}  // namespace

// Returns two lists: `selected`, the pools this request may draw from, and `enabled`, the full
// listing including pools skipped here. The caller needs the full listing later to find which pool
// a leftover block belongs to. An empty `selected` is not an error at this level; PoolsForUse
// turns it into one.
Result<DeterminedPools> IPAMClient::DeterminePools(const Context& ctx, std::span<const net::IPNet> requested,
                                                   int ipVersion, const internalapi::Node& node,
                                                   const std::optional<platform::k8s::core::Namespace>& ns,
                                                   int maxPrefixLen) const {
  Result<std::vector<api::IPPool>> listed = pools_->GetEnabledPools(ctx, ipVersion);
  if (!listed) {
    log::WithField("error", listed.error()).Error("Error getting IP pools");
    return std::move(listed).error();
  }
  DeterminedPools out{.selected = {}, .enabled = *std::move(listed)};
  log::Debugf("enabled pools: %v", PoolNames(out.enabled));
  log::Debugf("requested pools: %v", std::vector<net::IPNet>(requested.begin(), requested.end()));

  // The pools that may serve at all, by their masked CIDR text; a later pool of the same text
  // replaces an earlier one.
  std::map<std::string, size_t> byCIDR;
  // Runs parallel to `out.enabled` by index, so the selector loop further down can pass over pools
  // rejected here without repeating the checks.
  std::vector<bool> fits(out.enabled.size(), false);
  for (size_t i = 0; i < out.enabled.size(); ++i) {
    const api::IPPool& pool = out.enabled[i];
    // A longer prefix means a smaller block. With a limit of 28, a pool cutting /29 blocks (8
    // addresses) is skipped, while one cutting /28 blocks (16 addresses) stays.
    if (pool.spec.blockSize > maxPrefixLen) {
      log::Warnf("skipping pool %v due to blockSize %d bigger than %d", pool.metadata.name, pool.spec.blockSize,
                 maxPrefixLen);
      continue;
    }
    // One unparsable CIDR fails the whole request instead of dropping that pool. Pools already
    // skipped for their block size never get this far, so their CIDR is not parsed.
    Result<net::ParsedCIDR> cidr = net::ParseCIDR(pool.spec.cidr);
    if (!cidr) {
      log::WithField("error", cidr.error())
          .Errorf("Pool %s has invalid CIDR %s", pool.metadata.name, stdx::gofmt::Excerpt(pool.spec.cidr));
      return std::move(cidr).error();
    }
    byCIDR[cidr->net.String()] = i;
    fits[i] = true;
  }
  // Reached when nothing is enabled or when each enabled pool was skipped for its block size. It
  // comes before the requested pools are looked at, so this error wins over "does not exist".
  if (byCIDR.empty()) {
    return ErrNoQualifiedPool();
  }

  // Naming pools explicitly bypasses the assignment mode and both selectors, but not the block
  // size limit. The result follows the order of the request, and a single unknown pool refuses all
  // of it.
  if (!requested.empty()) {
    for (const net::IPNet& want : requested) {
      const std::optional<net::IPNet> masked = want.Network();
      const std::string text = masked ? masked->String() : want.String();
      const auto found = byCIDR.find(text);
      if (found == byCIDR.end()) {
        return Error::New(fmt::format("the given pool ({}) does not exist, or is not enabled", stdx::gofmt::Excerpt(text)));
      }
      out.selected.push_back(out.enabled[found->second]);
    }
    log::Debug("Using the requested IP pools");
    return out;
  }

  for (size_t i = 0; i < out.enabled.size(); ++i) {
    const api::IPPool& pool = out.enabled[i];
    // An unset assignment mode is compared as empty text, not taken as automatic.
    if (!fits[i] || pool.spec.assignmentMode.value_or("") != api::kAssignmentModeAutomatic) {
      continue;
    }
    // A selector that cannot be evaluated ends the request rather than counting as a mismatch, so
    // a broken pool is not silently passed over.
    Result<bool> node_ok = SelectsNode(pool, node);
    if (!node_ok) {
      log::WithFields({{"error", node_ok.error()}, {"pool", pool.metadata.name}})
          .Error("failed to determine if node matches pool");
      return std::move(node_ok).error();
    }
    if (!*node_ok) {
      log::Debugf("IP pool does not match this node: %s", pool.metadata.name);
      continue;
    }
    Result<bool> ns_ok = SelectsNamespace(pool, ns);
    if (!ns_ok) {
      log::WithFields({{"error", ns_ok.error()}, {"pool", pool.metadata.name}})
          .Error("failed to determine if namespace matches pool");
      return std::move(ns_ok).error();
    }
    if (!*ns_ok) {
      log::WithField("namespace", ns ? std::string_view(ns->metadata.name) : std::string_view())
          .Debugf("IP pool does not match this namespace: %s", pool.metadata.name);
      continue;
    }
    log::Debugf("IP pool matches both node and namespace: %s", pool.metadata.name);
    out.selected.push_back(pool);
  }
  return out;
}

// The two failures differ for callers: an empty selection gives a plain error naming the host,
// while a selection with no pool for this use wraps ErrNoQualifiedPool. Otherwise the order of
// `selected` is kept.
Result<std::vector<api::IPPool>> internal::PoolsForUse(std::span<const api::IPPool> selected,
                                                         const api::IPPoolAllowedUse& use, std::string_view host) {
  if (selected.empty()) {
    return Error::New(fmt::format("no configured Nerova pools for node {}", host));
  }
  std::vector<api::IPPool> kept;
  for (const api::IPPool& pool : selected) {
    if (internal::PoolAllowsUse(pool, use)) {
      kept.push_back(pool);
    }
  }
  log::Debugf("Pools filtered by allowed use: %v", PoolNames(kept));
  if (kept.empty()) {
    return stdx::gofmt::Errorf("%w, no pools match the required use (%v)", ErrNoQualifiedPool(), use);
  }
  return kept;
}

// Resolves the node, picks the pools, then sorts the host's affine blocks into those usable now,
// those to leave alone and those whose affinity should be released. Failures up to the sorting end
// the request; failures while releasing are mostly logged and passed over.
Result<HostAffinityBlocks> IPAMClient::PrepareAffinityBlocksForHost(
    const Context& ctx, const IPAMConfig& config, std::span<const net::IPNet> requested, int ipVersion,
    std::string_view host, const std::optional<HostReservedAttr>& reserved, const api::IPPoolAllowedUse& use,
    const std::optional<platform::k8s::core::Namespace>& ns) const {
  internalapi::Node node;
  AffinityConfig affinity{.affinityType = std::string(kAffinityTypeHost), .host = std::string(host)};
  // Load-balancer requests skip the node lookup, so `host` need not name a stored node, and their
  // blocks are looked up under the virtual affinity type.
  if (use == api::kIPPoolAllowedUseLoadBalancer) {
    node = LoadBalancerNode();
    affinity.affinityType = std::string(kAffinityTypeVirtual);
  } else {
    const model::ResourceKey nodeKey{.name = std::string(host), .namespaceName = "",
                                     .kind = std::string(internalapi::kKindNode)};
    Result<model::KVPair> nodePair = client_->Get(ctx, nodeKey, "");
    if (!nodePair) {
      log::WithFields({{"error", nodePair.error()}, {"node", host}}).Error("failed to get node for host");
      return std::move(nodePair).error();
    }
    // Null when the stored value is not a Node.
    const auto* stored = nodePair->value.Get<internalapi::Node>();
    if (stored == nullptr) {
      return Error::New("Datastore returned malformed node object");
    }
    node = *stored;
  }

  // The limit depends on the addresses reserved per block, so it has to be known before pools are
  // chosen.
  NEROVA_TRY(int maxPrefixLen, GetMaxPrefixLen(ipVersion, reserved));
  NEROVA_TRY(DeterminedPools determined, DeterminePools(ctx, requested, ipVersion, node, ns, maxPrefixLen));
  NEROVA_TRY(std::vector<api::IPPool> pools, internal::PoolsForUse(determined.selected, use, host));

  log::WithField("host", host).Info("Looking up existing affinities for host");
  NEROVA_TRY(std::vector<net::IPNet> affine, blockReaderWriter_.GetAffineBlocks(ctx, affinity, ipVersion));

  NEROVA_TRY(PoolFilteredBlocks usable, BlockReaderWriter::FilterBlocksByPools(affine, pools));
  // The second split uses the selection before the use filter. If pools A and B are selected but
  // only A allows this use, a block in B is not returned, yet it does not become a stray either
  // and keeps its affinity.
  NEROVA_TRY(PoolFilteredBlocks others, BlockReaderWriter::FilterBlocksByPools(usable.outsidePools, determined.selected));

  // Blocks affine to the host in pools that no longer select it give their affinity up, when
  // they are empty.
  for (const net::IPNet& stray : others.outsidePools) {
    // Looks the block up among all enabled pools, since by now it is known to lie outside the
    // selected ones.
    Result<std::optional<api::IPPool>> pool = blockReaderWriter_.GetPoolForIP(ctx, stray.ip, &determined.enabled);
    if (!pool) {
      log::WithField("error", pool.error()).Warn("Failed to get pool for IP");
      continue;
    }
    if (!*pool) {
      log::WithField("block", stray.String()).Warn("No pool found for block, skipping");
      continue;
    }
    // Being outside the selection is not enough to release a block: the request may have named
    // other pools, or the namespace may not have matched. Only the node selector decides here.
    Result<bool> selects = SelectsNode(**pool, node);
    if (!selects) {
      log::WithFields({{"error", selects.error()}, {"pool", (*pool)->metadata.name}})
          .Error("Failed to determine if node matches pool, skipping");
      continue;
    }
    if (*selects) {
      log::WithFields({{"pool", (*pool)->metadata.name}, {"block", stray.String()}})
          .Debug("Block's pool still selects node, refusing to remove affinity");
      continue;
    }
    // When the attempts run out, the block is left as it is and the loop goes on to the next
    // stray; the request does not fail for it.
    for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
      Result<void> released = blockReaderWriter_.ReleaseBlockAffinity(ctx, config, true, std::nullopt, affinity, stray);
      // These errors end the attempts just as success does.
      if (released || errors::As<ErrBlockClaimConflict>(released.error()) != nullptr ||
          errors::As<ErrBlockNotEmpty>(released.error()) != nullptr || errors::IsResourceDoesNotExist(released.error())) {
        log::WithField("block", stray.String()).Info("Released affine block that no longer selects this host");
        break;
      }
      if (std::optional<Error> ended = ctx.Err()) {
        // No further attempt can succeed once the request has ended.
        return *ended;
      }
      log::WithFields({{"error", released.error()}, {"block", stray.String()}})
          .Warn("Error occurred releasing block, trying again");
    }
  }
  // Strays are not handed back, whether or not their release succeeded.
  return HostAffinityBlocks{.pools = std::move(pools), .affineBlocks = std::move(usable.inPools)};
}

}  // namespace nerova::ipam
