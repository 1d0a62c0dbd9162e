/*
 * Turns the backend's compare-and-swap reads and writes into a claim and release protocol that
 * spans two records, a block and its owner's affinity. A claim writes the affinity first, then the
 * block, then the affinity again as confirmed; a release marks the affinity, changes or deletes
 * the block, and deletes the affinity last. The affinity is thus stored before the block names its
 * owner and outlives that ownership, so a sequence cut short leaves a record to resume from. No
 * lock or cached state is kept between calls: each step relies on the pair read or written before
 * it, and a lost race comes back as an error.
 */
#include "lib/ipam/block_store.h"

#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/ipam/block.h"
#include "lib/ipam/block_internal.h"
#include "lib/ipam/errors.h"
#include "lib/net/prefix.h"
#include "lib/std/gofmt/excerpt.h"
#include "platform/k8s/meta/time.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <utility>

namespace nerova::ipam {

namespace model = backend::model;

namespace {

namespace log = platform::log;
namespace meta = platform::k8s::meta;

// The state is not part of the key, so an owner has at most one affinity per block, and a create
// meets the existing one whether it is pending, confirmed or pending deletion.
model::BlockAffinityKey AffinityKeyOf(const AffinityConfig& affinity, const net::IPNet& cidr) {
  return {.cidr = net::PrefixFromIPNet(cidr), .host = affinity.host, .affinityType = affinity.affinityType};
}

// The log fields of one claim step: the owner under its type's name, the block under "subnet".
log::Entry ClaimLog(const AffinityConfig& affinity, const net::IPNet& cidr) {
  return log::WithFields({{affinity.affinityType, affinity.host}, {"subnet", cidr.String()}});
}

// The view points into kv's value and must not outlive the pair. A value of another type gives an
// empty view, which compares unequal to each of the named states.
std::string_view StateOf(const model::KVPair& kv) {
  const auto* stored = kv.value.Get<model::BlockAffinity>();
  return stored == nullptr ? std::string_view() : std::string_view(stored->state);
}


// The owner and block of an affinity pair's key.
Result<std::pair<AffinityConfig, net::IPNet>> AffinityOfKey(const model::KVPair& kv) {
  const auto* key = kv.key.Get<model::BlockAffinityKey>();
  if (key == nullptr) {
    return Error::New(fmt::format("{} is not a block affinity key", kv.key ? kv.key.String() : "an empty key"));
  }
  // A key without a type is read as kAffinityTypeHost, so the owner's text and log fields still
  // name a type.
  return std::pair{AffinityConfig{.affinityType = key->affinityType.empty() ? std::string(kAffinityTypeHost)
                                                                            : key->affinityType,
                                  .host = key->host},
                   net::IPNetFromPrefix(key->cidr)};
}

}  // namespace

// Reads.

Result<model::KVPair> BlockReaderWriter::QueryAffinity(const Context& ctx, const AffinityConfig& affinity,
                                                       const net::IPNet& cidr) const {
  return client_->Get(ctx, AffinityKeyOf(affinity, cidr), "");
}

Result<model::KVPair> BlockReaderWriter::QueryBlock(const Context& ctx, const net::IPNet& cidr) const {
  return client_->Get(ctx, model::BlockKey{.cidr = net::PrefixFromIPNet(cidr)}, "");
}

Result<std::vector<net::IPNet>> BlockReaderWriter::GetAffineBlocks(const Context& ctx, const AffinityConfig& affinity,
                                                                   int ipVersion) const {
  const model::BlockAffinityListOptions options{
      .host = affinity.host, .affinityType = affinity.affinityType, .ipVersion = ipVersion};
  Result<model::KVPairList> listed = client_->List(ctx, options, "");
  if (!listed) {
    if (!errors::IsResourceDoesNotExist(listed.error())) {
      log::Errorf("Error getting affine blocks: %v", listed.error());
    }
    return std::move(listed).error();
  }
  std::vector<net::IPNet> cidrs;
  cidrs.reserve(listed->kvPairs.size());
  for (const auto& kv : listed->kvPairs) {
    // Entries with another kind of key are skipped, so the result can be shorter than the listing.
    if (const auto* key = kv->key.Get<model::BlockAffinityKey>()) {
      cidrs.push_back(net::IPNetFromPrefix(key->cidr));
    }
  }
  return cidrs;
}

Result<PoolFilteredBlocks> BlockReaderWriter::FilterBlocksByPools(std::span<const net::IPNet> blocks,
                                                                  std::span<const api::IPPool> pools) {
  PoolFilteredBlocks out;
  for (const net::IPNet& block : blocks) {
    NEROVA_TRY(std::optional<api::IPPool> pool, FindContainingPool(pools, block.ip));
    (pool ? out.inPools : out.outsidePools).push_back(block);
  }
  return out;
}

Result<std::optional<api::IPPool>> BlockReaderWriter::FindContainingPool(std::span<const api::IPPool> pools,
                                                                         const net::IP& address) {
  // Pools are parsed one by one during the walk, so order matters: an invalid CIDR is reported
  // only when no earlier pool holds the address.
  for (const api::IPPool& pool : pools) {
    Result<net::ParsedCIDR> cidr = net::ParseCIDR(pool.spec.cidr);
    if (!cidr) {
      log::Errorf("Error parsing CIDR: %s from pool: %s %v", stdx::gofmt::Excerpt(pool.spec.cidr), pool.metadata.name,
                  cidr.error());
      return std::move(cidr).error();
    }
    if (cidr->net.Contains(address)) {
      return std::optional<api::IPPool>(pool);
    }
  }
  return std::optional<api::IPPool>();
}

Result<std::optional<api::IPPool>> BlockReaderWriter::GetPoolForIP(const Context& ctx, const net::IP& address,
                                                                   const std::vector<api::IPPool>* enabledPools) const {
  // Declared outside the branch because enabledPools may point at it for the whole loop below.
  std::vector<api::IPPool> fetched;
  if (enabledPools == nullptr) {
    NEROVA_TRY(fetched, pools_->GetEnabledPools(ctx, address.Version()));
    enabledPools = &fetched;
  }
  for (const api::IPPool& pool : *enabledPools) {
    Result<net::ParsedCIDR> cidr = net::ParseCIDR(pool.spec.cidr);
    if (!cidr) {
      log::WithFields({{"error", cidr.error()}, {"pool", pool.metadata.name}, {"cidr", stdx::gofmt::Excerpt(pool.spec.cidr)}})
          .Warn("Pool has invalid CIDR");
      // One malformed pool must not hide the others here, unlike in FindContainingPool, where it
      // ends the search.
      continue;
    }
    if (cidr->net.Contains(address)) {
      // The result has to be a copy, since a fetched list is destroyed on return.
      return std::optional<api::IPPool>(pool);
    }
  }
  return std::optional<api::IPPool>();
}

Result<BlockForIP> BlockReaderWriter::GetBlockForIP(const Context& ctx, const net::IP& address,
                                                    std::shared_ptr<const model::KVPairList> blocks) const {
  if (blocks == nullptr) {
    Result<model::KVPairList> listed = client_->List(ctx, model::BlockListOptions{.ipVersion = address.Version()}, "");
    if (!listed) {
      log::WithField("error", listed.error()).Error("Error listing blocks");
      return std::move(listed).error();
    }
    // From here on a fetched listing and one passed in are handled alike. Sharing it as const lets
    // the result hand it back without copying the pairs.
    blocks = std::make_shared<const model::KVPairList>(*std::move(listed));
  }
  for (const auto& kv : blocks->kvPairs) {
    const auto* key = kv->key.Get<model::BlockKey>();
    if (key == nullptr) {
      continue;
    }
    // Held by value, because key points into the listing, whose ownership moves into the result
    // below.
    const net::IPNet cidr = net::IPNetFromPrefix(key->cidr);
    if (cidr.Contains(address)) {
      return BlockForIP{.cidr = cidr, .blocks = std::move(blocks)};
    }
  }
  return BlockForIP{.cidr = std::nullopt, .blocks = std::move(blocks)};
}

// The claim.

Result<model::KVPair> BlockReaderWriter::GetPendingAffinity(const Context& ctx, const AffinityConfig& affinity,
                                                            const net::IPNet& cidr) const {
  model::KVPair pending{.key = AffinityKeyOf(affinity, cidr),
                        .value = model::Value::Make(model::BlockAffinity{.state = std::string(kAffinityStatePending)})};
  ClaimLog(affinity, cidr).Info("Trying to create affinity in pending state");
  // Creating first, rather than reading first, lets the backend decide between concurrent claims;
  // only an already-exists error leads to the read below.
  Result<model::KVPair> created = client_->Create(ctx, pending);
  if (created) {
    return created;
  }
  if (errors::As<errors::ErrorResourceAlreadyExists>(created.error()) == nullptr) {
    ClaimLog(affinity, cidr).WithField("error", created.error()).Error("Failed to claim affinity");
    return std::move(created).error();
  }
  // The affinity may have been deleted since the create failed; the does-not-exist error then goes
  // to the caller.
  Result<model::KVPair> existing = QueryAffinity(ctx, affinity, cidr);
  if (!existing) {
    ClaimLog(affinity, cidr).WithField("error", existing.error()).Error("Failed to get existing affinity");
    return std::move(existing).error();
  }
  // A confirmed affinity must not fall back to pending, as the block may already be in use under
  // it.
  if (StateOf(*existing) == kAffinityStateConfirmed) {
    ClaimLog(affinity, cidr).Info("Block affinity already confirmed");
    return existing;
  }
  ClaimLog(affinity, cidr).Info("Block affinity already exists, getting existing affinity");
  // This also takes back an affinity that is pending deletion. Even one already pending is written
  // again, so another task still holding the earlier pair gets a conflict on its own update.
  NEROVA_TRY(model::KVPair repending, internal::WithAffinityState(*existing, kAffinityStatePending));
  return client_->Update(ctx, repending);
}

Result<model::KVPair> BlockReaderWriter::ClaimAffineBlock(const Context& ctx, const model::KVPair& pendingAffinity,
                                                          const IPAMConfig& config,
                                                          const std::optional<HostReservedAttr>& reserved,
                                                          const AffinityConfig& affinity) const {
  NEROVA_TRY(auto owner, AffinityOfKey(pendingAffinity));
  const net::IPNet& cidr = owner.second;
  // The host comes from the pending affinity's key and only the type from the argument, so
  // affinity.host has no influence on who is written as owner.
  const AffinityConfig claimant{.affinityType = affinity.affinityType, .host = owner.first.host};
  const std::string affinityText = claimant.String();
  log::Entry logger = ClaimLog(claimant, cidr);

  NEROVA_TRY(model::AllocationBlock block, NewBlock(cidr, reserved, *clock_));
  // The owner's text is part of the very first write, so a claimant whose create fails can tell
  // from the stored block who won.
  block.affinity = affinityText;
  block.affinityClaimTime = meta::Time::Now(*clock_);
  model::KVPair blockPair{.key = model::BlockKey{.cidr = net::PrefixFromIPNet(cidr)},
                          .value = model::Value::Make(std::move(block))};

  logger.Info("Attempting to create a new block");
  Result<model::KVPair> created = client_->Create(ctx, blockPair);
  if (created) {
    // If confirming fails, the block stays stored with this owner's text. A repeated claim then
    // finds its create refused, recognises the text and confirms from the branch below.
    NEROVA_TRY(model::KVPair confirmed, ConfirmAffinity(ctx, pendingAffinity));
    (void)confirmed;
    return created;
  }
  if (errors::As<errors::ErrorResourceAlreadyExists>(created.error()) == nullptr) {
    logger.WithField("error", created.error()).Warn("Problem creating block while claiming block");
    return std::move(created).error();
  }

  Result<model::KVPair> stored = QueryBlock(ctx, cidr);
  if (!stored) {
    logger.WithField("error", stored.error()).Error("Error reading block");
    return std::move(stored).error();
  }
  NEROVA_TRY(AllocationBlock existing, AllocationBlock::FromPair(*stored, *clock_));
  existing.GarbageCollect(config.ipCooldownSeconds);
  if (existing.Block().affinity && *existing.Block().affinity == affinityText) {
    logger.Info("Block is already claimed by this host, confirm the affinity");
    NEROVA_TRY(model::KVPair confirmed, ConfirmAffinity(ctx, pendingAffinity));
    (void)confirmed;
    // Keeps the pair as read and replaces only its value, so a later write by the caller is still
    // checked against the revision read here. The collected addresses are not written back by this
    // method.
    model::KVPair out = *std::move(stored);
    out.value = model::Value::Make(std::move(existing).TakeBlock());
    return out;
  }
  logger.Info("Block is owned by another host, delete our pending affinity");
  model::KVPair drop = pendingAffinity;
  // A failed delete is only logged, because the caller must learn of the conflict either way.
  if (Result<model::KVPair> deleted = client_->DeleteKVP(ctx, drop); !deleted) {
    logger.WithField("error", deleted.error()).Error("Error deleting block affinity");
  }
  return Error::Make<ErrBlockClaimConflict>(std::move(existing).TakeBlock());
}

Result<model::KVPair> BlockReaderWriter::ConfirmAffinity(const Context& ctx, const model::KVPair& affinity) const {
  NEROVA_TRY(auto owner, AffinityOfKey(affinity));
  log::Entry logger = ClaimLog(owner.first, owner.second);
  NEROVA_TRY(model::KVPair confirmed, internal::WithAffinityState(affinity, kAffinityStateConfirmed));
  logger.Info("Confirming affinity");
  Result<model::KVPair> updated = client_->Update(ctx, confirmed);
  if (updated) {
    return updated;
  }
  // The failed write may have lost to another task of the same owner confirming first, which is as
  // good as success. If this read fails as well, the write's error is the one returned.
  Result<model::KVPair> stored = QueryAffinity(ctx, owner.first, owner.second);
  if (stored && StateOf(*stored) == kAffinityStateConfirmed) {
    logger.Info("Affinity is already confirmed");
    return stored;
  }
  logger.WithField("error", updated.error()).Error("Failed to confirm block affinity");
  return std::move(updated).error();
}

// The release.

Result<void> BlockReaderWriter::ReleaseBlockAffinity(const Context& ctx, const IPAMConfig& config, bool requireEmpty,
                                                     std::optional<uint64_t> expectedSequenceNumber,
                                                     const AffinityConfig& affinity, const net::IPNet& cidr) const {
  // Checked before anything is read, so an empty host never becomes part of a key.
  if (affinity.host.empty()) {
    log::Error("Hostname can't be empty");
    return Error::New("Hostname must be specified to release block affinity");
  }
  log::Entry logger = log::WithFields({{affinity.affinityType, affinity.host}, {"cidr", cidr.String()}});

  Result<model::KVPair> affinityPair = QueryAffinity(ctx, affinity, cidr);
  if (!affinityPair) {
    logger.WithField("error", affinityPair.error()).Errorf("Error getting block affinity %s", cidr);
    return std::move(affinityPair).error();
  }
  // A repeat of a release that had already deleted the block stops here with does-not-exist,
  // leaving the affinity pending deletion.
  Result<model::KVPair> blockPair = QueryBlock(ctx, cidr);
  if (!blockPair) {
    logger.WithField("error", blockPair.error()).Warn("Error getting block");
    return std::move(blockPair).error();
  }
  NEROVA_TRY(AllocationBlock block, AllocationBlock::FromPair(*blockPair, *clock_));
  // Collecting first keeps addresses past their cooldown from making the block count as in use in
  // the checks below. It changes only the copy in memory, which is stored if the block is kept.
  block.GarbageCollect(config.ipCooldownSeconds);

  if (expectedSequenceNumber && *expectedSequenceNumber != block.Block().sequenceNumber) {
    return Error::New("IPAM block updated since we last read it");
  }
  const std::string expected = affinity.String();
  // A block without affinity passes this check, which lets a repeated release finish after an
  // earlier one took the affinity out but did not get to delete it.
  if (block.Block().affinity && *block.Block().affinity != expected) {
    logger.Errorf("Mismatched affinity: %s != %s - try to delete stale affinity",
                  stdx::gofmt::Excerpt(*block.Block().affinity), expected);
    model::KVPair stale = *affinityPair;
    if (Result<model::KVPair> deleted = client_->DeleteKVP(ctx, stale); !deleted) {
      logger.WithField("error", deleted.error()).Warn("Failed to delete stale affinity");
    }
    return Error::Make<ErrBlockClaimConflict>(std::move(block).TakeBlock());
  }
  if (requireEmpty && !block.Empty()) {
    logger.WithField("inUseIPs", log::Stringer{fmt::format("[{}]", fmt::join(block.InUseIPs(), " "))})
        .Info("Block must be empty but is not empty, refusing to remove affinity.");
    return Error::Make<ErrBlockNotEmpty>(std::move(block).TakeBlock());
  }

  // Marked before the block is touched: if another task has changed the affinity since it was
  // read, this update fails and the block stays as it was.
  NEROVA_TRY(model::KVPair marking, internal::WithAffinityState(*affinityPair, kAffinityStatePendingDeletion));
  Result<model::KVPair> marked = client_->Update(ctx, marking);
  if (!marked) {
    logger.WithField("error", marked.error()).Warn("Failed to mark block affinity as pending deletion");
    return std::move(marked).error();
  }

  if (block.Empty()) {
    logger.Info("Block is empty - delete it");
    model::KVPair doomed = *blockPair;
    if (Result<model::KVPair> deleted = client_->DeleteKVP(ctx, doomed); !deleted) {
      // A block that is already gone is the wanted result, so the affinity must still be removed.
      if (!errors::IsResourceDoesNotExist(deleted.error())) {
        logger.WithField("error", deleted.error()).Error("Error deleting block");
        return std::move(deleted).error();
      }
      logger.Info("Block has already been deleted, carry on");
    }
  } else {
    logger.Info("Block is not empty - remove the affinity");
    model::AllocationBlock& stored = block.Block();
    stored.affinity.reset();
    stored.affinityClaimTime.reset();
    // A release that expects the earlier number is refused after this: with 7 stored the block
    // goes to 8, and a caller passing 7 gets the "updated since" error.
    ++stored.sequenceNumber;
    model::KVPair unaffine = *blockPair;
    unaffine.value = model::Value::Make(std::move(block).TakeBlock());
    if (Result<model::KVPair> updated = client_->Update(ctx, unaffine); !updated) {
      logger.WithField("error", updated.error()).Error("Failed to remove affinity from block");
      return std::move(updated).error();
    }
  }

  // Deletes from the pair the marking update returned, since affinityPair still holds the revision
  // from before that write and would conflict.
  model::KVPair done = *marked;
  if (Result<model::KVPair> deleted = client_->DeleteKVP(ctx, done); !deleted && !errors::IsResourceDoesNotExist(deleted.error())) {
    logger.Errorf("Error deleting block affinity: %v", deleted.error());
    return std::move(deleted).error();
  }
  return {};
}

}  // namespace nerova::ipam
