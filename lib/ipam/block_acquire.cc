/*
 * Finds a block with enough free addresses for a host, in two stages. FindOrClaimBlock first
 * drains the queue of blocks the host already has, then asks the store for a usable one and takes
 * a pending affinity on it. Both stages load the block through GetBlockFromAffinity, which brings
 * the affinity record and the block record into agreement, and pass it to Collect for the count of
 * free addresses. The kind of error GetBlockFromAffinity returns steers the search: an update
 * conflict repeats the same block from a fresh affinity, other errors move on to another block or
 * end the search.
 */
#include "lib/ipam/block_acquire.h"

#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/ipam/block.h"
#include "lib/ipam/block_internal.h"
#include "lib/ipam/block_store.h"
#include "lib/ipam/errors.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/prefix.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <utility>

namespace nerova::ipam {

namespace model = backend::model;

namespace {

namespace log = platform::log;


// The affinity record as people read it in the stale-affinity error.
std::string AffinityText(const model::KVPair& kv) {
  // A value of another type prints as an empty state with Deleted false. Doubled braces are
  // literal in fmt, so key K in state pending at revision 7 gives {Key:K Value:{State:pending
  // Deleted:false} Revision:7}.
  const auto* value = kv.value.Get<model::BlockAffinity>();
  return fmt::format("{{Key:{} Value:{{State:{} Deleted:{}}} Revision:{}}}", kv.key ? kv.key.String() : "<nil>",
                     value != nullptr ? value->state : "", value != nullptr && value->deleted, kv.revision);
}

// The block of pair with its expired cooldowns collected, and its free addresses outside
// reserved.
struct CollectedBlock {
  model::KVPair pair;
  int64_t free = 0;
};

// Works on a block in memory and writes nothing to the store. The result keeps the key and
// revision of pair, so a later write of it is still checked against the revision that was read.
Result<CollectedBlock> Collect(const model::KVPair& pair, const IPAMConfig& config, const AddrFilter& reserved,
                               const stdx::clock::Clock& clock) {
  NEROVA_TRY(AllocationBlock block, AllocationBlock::FromPair(pair, clock));
  block.GarbageCollect(config.ipCooldownSeconds);
  // The count follows the collection so that addresses whose cooldown has run out are included,
  // and precedes TakeBlock, which moves the contents out of block.
  const int64_t free = block.NumFreeAddresses(reserved);
  CollectedBlock out{.pair = pair, .free = free};
  out.pair.value = model::Value::Make(std::move(block).TakeBlock());
  return out;
}

}  // namespace

// The queue lives in the state, so a second call goes on where the first stopped, and goes
// straight to the claim stage once the queue is empty.
Result<FoundBlock> BlockAssignState::FindOrClaimBlock(const Context& ctx, const IPAMConfig& config, int64_t minFree) {
  const BlockReaderWriter& store = engine->BlockStore();
  const log::Entry logger = log::WithField(affinity.affinityType, affinity.host);

  while (!remainingAffineBlocks.empty()) {
    // Copied, not referenced: pop_front destroys the element. Popping before the block is tried
    // means that no outcome below puts it back.
    const net::IPNet cidr = remainingAffineBlocks.front();
    remainingAffineBlocks.pop_front();
    if (reservedIPs->MatchesWholeCIDR(cidr)) {
      log::WithField("cidr", cidr.String()).Debug("Ignoring block, it is entirely reserved.");
      continue;
    }
    // Only an update conflict uses another attempt, and each attempt reads the affinity again
    // because the old revision would lose again. Every break leaves this loop and moves on to the
    // next block in the queue.
    for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
      logger.Infof("Trying affinity for %s", cidr);
      Result<model::KVPair> affinityPair = store.QueryAffinity(ctx, affinity, cidr);
      if (!affinityPair) {
        logger.WithField("error", affinityPair.error()).Warn("Error getting affinity");
        break;
      }
      Result<model::KVPair> block = engine->GetBlockFromAffinity(ctx, *affinityPair, hostReservedAttr, affinity);
      if (block) {
        // A block that cannot be unpacked ends the whole search with its error, unlike a failed
        // load, which only skips the block.
        NEROVA_TRY(CollectedBlock collected, Collect(*block, config, *reservedIPs, engine->Clock()));
        if (collected.free < minFree) {
          logger.Debugf("Block '%s' has %d free ips which is less than %d ips required.", cidr, collected.free, minFree);
          break;
        }
        logger.Debugf("Block '%s' has %d free ips which is more than %d ips required.", cidr, collected.free, minFree);
        return FoundBlock{.block = std::move(collected.pair), .newlyClaimed = false};
      }
      if (errors::IsResourceUpdateConflict(block.error())) {
        logger.WithField("error", block.error()).Debug("CAS error getting affine block - retry");
        continue;
      }
      logger.WithField("error", block.error()).Warn("Couldn't get block for affinity, try next one");
      break;
    }
  }

  logger.Info("Ran out of existing affine blocks for host");
  // Tested before autoAllocateBlocks, so a state that may not claim reports the block limit even
  // when automatic allocation is off too.
  if (!allowNewClaim) {
    return ErrBlockLimit();
  }
  logger.Debugf("Allocate new blocks? Config: {StrictAffinity:%t AutoAllocateBlocks:%t MaxBlocksPerHost:%d}",
                config.strictAffinity, config.autoAllocateBlocks, config.maxBlocksPerHost);
  if (!config.autoAllocateBlocks) {
    return Error::New("failed to find or claim a block");
  }

  // A pass looks for a block, and the attempts inside it retry that same block. Running out of
  // attempts also starts a new pass, so the work is bounded by kMaxRetries squared.
  for (int pass = 0; pass < kMaxRetries; ++pass) {
    logger.Info("Tried all affine blocks. Looking for an affine block with space, or a new unclaimed block");
    const stdx::clock::MonoTime started = engine->Clock().Monotonic();
    Result<net::IPNet> usable = store.FindUsableBlock(ctx, affinity, pools, *reservedIPs, config);
    if (!usable) {
      // Having no free block is an expected outcome and is logged as information only, but both
      // cases return the error unchanged so that the caller can tell them apart.
      if (errors::As<NoFreeBlocksError>(usable.error()) != nullptr) {
        logger.Info("No free blocks available for allocation");
      } else {
        logger.WithField("error", usable.error()).Error("Failed to find an unclaimed block");
      }
      return std::move(usable).error();
    }
    const net::IPNet cidr = *usable;
    const log::Entry subnetLog = logger.WithField("subnet", cidr.String());
    subnetLog.Infof("Found unclaimed block in %v", engine->Clock().Monotonic() - started);

    bool nextPass = false;
    for (int attempt = 0; attempt < kMaxRetries && !nextPass; ++attempt) {
      // The pending affinity comes before the block, since GetBlockFromAffinity needs an affinity
      // record to create or confirm a block from.
      Result<model::KVPair> pending = store.GetPendingAffinity(ctx, affinity, cidr);
      if (!pending) {
        if (errors::IsResourceUpdateConflict(pending.error())) {
          subnetLog.Debug("CAS error claiming pending affinity, retry");
          continue;
        }
        subnetLog.WithField("error", pending.error()).Error("Error claiming pending affinity");
        return std::move(pending).error();
      }
      Result<model::KVPair> block = engine->GetBlockFromAffinity(ctx, *pending, hostReservedAttr, affinity);
      if (block) {
        NEROVA_TRY(CollectedBlock collected, Collect(*block, config, *reservedIPs, engine->Clock()));
        if (collected.free == 0 && minFree > 0) {
          // The walk offered it with room: another request of this host filled it since, and
          // the walk passes over it now.
          subnetLog.Debugf("Block '%s' was filled since it was found, find a new one", cidr);
          nextPass = true;
          continue;
        }
        // Too little room, but some, ends the search: with minFree 4, a block with 2 free fails
        // here, while one with 0 free was passed over above. With minFree 0 even a full block is
        // accepted.
        if (collected.free < minFree) {
          Error err = Error::New(stdx::gofmt::Sprintf("Block '%s' has %d free ips which is less than %d ips required.",
                                                      cidr, collected.free, minFree));
          subnetLog.Error(err.Message());
          return err;
        }
        subnetLog.Infof("Block '%s' has %d free ips which is more than %d ips required.", cidr, collected.free, minFree);
        return FoundBlock{.block = std::move(collected.pair), .newlyClaimed = true};
      }
      // This refers into block, so it has to be read and logged before block is moved from in the
      // last branch.
      const Error& err = block.error();
      if (errors::IsResourceUpdateConflict(err)) {
        subnetLog.Debug("CAS error getting block, retry");
      } else if (errors::As<ErrBlockClaimConflict>(err) != nullptr) {
        subnetLog.Debug("Block taken by someone else, find a new one");
        nextPass = true;
      } else if (errors::As<ErrStaleAffinity>(err) != nullptr) {
        subnetLog.Debug("Affinity is stale, find a new one");
        nextPass = true;
      } else {
        subnetLog.WithField("error", err).Error("Error getting block for affinity");
        return std::move(block).error();
      }
    }
  }
  return MaxRetriesError();
}

// Returns the block with the revision of its latest write. Errors from the store and from the
// claim pass through unchanged, because FindOrClaimBlock picks its next step by their type.
Result<model::KVPair> IPAMClient::GetBlockFromAffinity(const Context& ctx, const model::KVPair& affinity,
                                                       const std::optional<HostReservedAttr>& reserved,
                                                       const AffinityConfig& owner) {
  const auto* key = affinity.key.Get<model::BlockAffinityKey>();
  if (key == nullptr) {
    return Error::New(fmt::format("{} is not a block affinity key", affinity.key ? affinity.key.String() : "an empty key"));
  }
  const net::IPNet cidr = net::IPNetFromPrefix(key->cidr);
  const log::Entry logger = log::WithFields({{"host", key->host}, {"cidr", cidr.String()}});
  logger.Info("Attempting to load block");

  Result<model::KVPair> blockPair = blockReaderWriter_.QueryBlock(ctx, cidr);
  if (!blockPair) {
    if (!errors::IsResourceDoesNotExist(blockPair.error())) {
      logger.WithField("error", blockPair.error()).Error("Error getting block");
      return std::move(blockPair).error();
    }
    logger.Info("The referenced block doesn't exist, trying to create it");
    // The affinity is written even if it is pending already: the update fails if the record
    // changed since it was read, and on success gives the current revision, which the claim below
    // starts from.
    NEROVA_TRY(model::KVPair pending, internal::WithAffinityState(affinity, kAffinityStatePending));
    Result<model::KVPair> written = client_->Update(ctx, pending);
    if (!written) {
      logger.WithField("error", written.error()).Warn("Error updating block affinity");
      return std::move(written).error();
    }
    logger.Info("Wrote affinity as pending");
    Result<IPAMConfig> config = GetIPAMConfig(ctx);
    if (!config) {
      logger.WithField("error", config.error()).Error("Error getting IPAM Config");
      return std::move(config).error();
    }
    logger.Info("Attempting to claim the block");
    Result<model::KVPair> claimed = blockReaderWriter_.ClaimAffineBlock(ctx, *written, *config, reserved, owner);
    if (!claimed) {
      logger.WithField("error", claimed.error()).Warn("Error claiming block");
    }
    return claimed;
  }

  const auto* block = blockPair->value.Get<model::AllocationBlock>();
  if (block == nullptr) {
    return Error::New(fmt::format("{} holds no allocation block", blockPair->key.String()));
  }
  // The block decides who owns it. A block without an affinity counts as a mismatch, so the host's
  // record is removed rather than the block taken over.
  if (!block->affinity || *block->affinity != owner.String()) {
    logger.WithField("blockAffinity", block->affinity ? std::string_view(*block->affinity) : std::string_view("<nil>"))
        .Warn("Block does not match the provided affinity, deleting stale affinity");
    model::KVPair stale = affinity;
    // If the delete fails, its own error is returned instead of ErrStaleAffinity, so a conflict
    // here makes the caller read the affinity again.
    if (Result<model::KVPair> deleted = client_->DeleteKVP(ctx, stale); !deleted) {
      logger.WithField("error", deleted.error()).Warn("Error deleting stale affinity");
      return std::move(deleted).error();
    }
    return Error::Make<ErrStaleAffinity>("Affinity is stale: " + AffinityText(affinity));
  }

  const auto* state = affinity.value.Get<model::BlockAffinity>();
  // An empty state is treated like a confirmed one; any other state goes through the three writes
  // below, in the order affinity pending, block, affinity confirmed.
  if (state != nullptr && state->state != kAffinityStateConfirmed && !state->state.empty()) {
    logger.Info("Affinity has not been confirmed - attempt to confirm it");
    NEROVA_TRY(model::KVPair pending, internal::WithAffinityState(affinity, kAffinityStatePending));
    Result<model::KVPair> marked = client_->Update(ctx, pending);
    if (!marked) {
      logger.WithField("error", marked.error()).Warn("Error marking affinity as pending as part of confirmation process");
      return std::move(marked).error();
    }

    logger.Info("Writing block to get a new revision");
    // Only the sequence number changes, but the write moves the block to a new revision, so a
    // writer still holding the old revision loses its compare-and-swap before the affinity is
    // confirmed.
    model::AllocationBlock rewritten = *block;
    ++rewritten.sequenceNumber;
    model::KVPair blockWrite = *blockPair;
    blockWrite.value = model::Value::Make(std::move(rewritten));
    Result<model::KVPair> written = client_->Update(ctx, blockWrite);
    if (!written) {
      logger.WithField("error", written.error()).Debug("Error writing block");
      return std::move(written).error();
    }

    logger.Info("Attempting to confirm affinity");
    // Built from marked, not from affinity, whose revision went out of date with the pending
    // write.
    NEROVA_TRY(model::KVPair confirming, internal::WithAffinityState(*marked, kAffinityStateConfirmed));
    if (Result<model::KVPair> confirmed = client_->Update(ctx, confirming); !confirmed) {
      logger.WithField("error", confirmed.error()).Debug("Error confirming affinity");
      return std::move(confirmed).error();
    }
    logger.Info("Affinity confirmed successfully");
    // The caller needs written here: blockPair still has the revision from before the rewrite, and
    // an update based on it would conflict.
    return written;
  }
  logger.Info("Affinity is confirmed and block has been loaded");
  return blockPair;
}

}  // namespace nerova::ipam
