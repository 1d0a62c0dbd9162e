// The engine's releases: addresses given one by one (one task per block, at most as many at
// once as the engine's release tasks), every address of a handle, and the write-back of a
// block's cooled addresses.

#include "lib/ipam/release.h"

#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/ipam/block.h"
#include "lib/ipam/block_internal.h"
#include "lib/ipam/handles.h"
#include "lib/net/prefix.h"
#include "lib/std/chans/channel.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/sync/weighted_semaphore.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <memory>
#include <thread>
#include <utility>

namespace nerova::ipam {

namespace model = backend::model;

namespace {

namespace log = platform::log;
namespace gofmt = stdx::gofmt;


// A release option printed with its member names.
struct OptionForLog {
  // Borrowed: the option must outlive the wrapper, which holds while a wrapper is built and
  // printed within one log statement.
  const ReleaseOptions* option;
};
void FormatGo(gofmt::Printer& p, const OptionForLog& o) {
  p.Struct(gofmt::Field("Address", o.option->address), gofmt::Field("Handle", o.option->handle),
           gofmt::Field("SequenceNumber", o.option->sequenceNumber));
}

// The wrappers point into options and copy nothing, so the result must not be kept beyond the life
// of that span.
std::vector<OptionForLog> ForLog(std::span<const ReleaseOptions> options) {
  std::vector<OptionForLog> out;
  out.reserve(options.size());
  for (const ReleaseOptions& option : options) {
    out.push_back({&option});
  }
  return out;
}

// An affinity that is present but empty counts as none, so both forms let an emptied block be
// deleted.
bool HasAffinity(const model::AllocationBlock& block) { return block.affinity && !block.affinity->empty(); }

// The block cidr as stored, and its working copy with the cooled addresses collected;
// nothing when the block does not exist.
struct ReadBlock {
  // Stays as it was read while block is changed: a delete sends this pair, and WithChangedBlock
  // builds the update from it.
  model::KVPair kv;
  AllocationBlock block;
};
Result<std::optional<ReadBlock>> ReadCollected(const IPAMClient& engine, const Context& ctx, const IPAMConfig& config,
                                              const net::IPNet& cidr) {
  Result<model::KVPair> kv = engine.BlockStore().QueryBlock(ctx, cidr);
  if (!kv) {
    if (errors::IsResourceDoesNotExist(kv.error())) {
      return std::optional<ReadBlock>();
    }
    return std::move(kv).error();
  }
  NEROVA_TRY(AllocationBlock block, AllocationBlock::FromPair(*kv, engine.Clock()));
  // The collection touches only the working copy. It reaches the store only if the caller goes on
  // to write the block.
  block.GarbageCollect(config.ipCooldownSeconds);
  return std::optional<ReadBlock>(ReadBlock{.kv = *std::move(kv), .block = std::move(block)});
}

// The handle records, listed once, by handle part.
Result<HandleRecords> ListHandles(const IPAMClient& engine, const Context& ctx) {
  NEROVA_TRY(model::KVPairList listed, engine.Client().List(ctx, model::IPAMHandleListOptions{}, ""));
  HandleRecords out;
  for (const auto& kv : listed.kvPairs) {
    if (const auto* key = kv->key.Get<model::IPAMHandleKey>()) {
      // HandleRecordID is the same cut that ReleaseIPs applies to its options. Should two records
      // share a key, the one listed later stays.
      out.insert_or_assign(HandleRecordID(key->handleID), *kv);
    }
  }
  return out;
}

// After a block write: the released counts come off the handle records, and the block's
// affinity is checked against its pool. The counts come off under a settling context, which
// outlives a caller whose deadline cut the block write short: the write is done, and the
// handle must not go on counting what the block no longer holds. A decrement whose outcome
// stays unknown fails the release; any other failure there is only logged.
Result<void> AfterRelease(const IPAMClient& engine, const Context& ctx, const IPAMConfig& config,
                          const net::IPNet& cidr, const std::map<std::string, int64_t>& releasedByHandle,
                          const HandleRecords* handles, const model::AllocationBlock& block, const log::Entry& logger) {
  // Kept until the end instead of returned at once, so that one failed decrement stops neither the
  // other handles nor the affinity check.
  std::optional<Error> unknown;
  {
    auto [settle, done] = internal::SettleContext(ctx, engine.Clock());
    for (const auto& [handle, count] : releasedByHandle) {
      // Stays null when the caller made no listing or the listing lacks this handle;
      // DecrementHandle then gets no record read beforehand.
      const model::KVPair* stored = nullptr;
      if (handles != nullptr) {
        if (const auto it = handles->find(handle); it != handles->end()) {
          stored = &it->second;
        }
      }
      if (Result<void> r = engine.DecrementHandle(settle, handle, cidr, count, stored); !r) {
        logger.WithFields({{"error", r.error()}, {"handle", gofmt::Excerpt(handle)}}).Warn("Failed to decrement handle");
        // A refused write is known not to have happened and is only logged. Of the failures that
        // leave the outcome open, the first one is returned.
        if (!unknown && !internal::WriteRefused(r.error())) {
          unknown = std::move(r).error();
        }
      }
    }
    // Ends the settling context once the decrements are through; the affinity check below runs
    // under the caller's own context again.
    done();
  }
  if (Result<void> r = engine.EnsureConsistentAffinity(ctx, config, block); !r) {
    logger.WithField("error", r.error())
        .Warn("Error ensuring consistent affinity but IP already released. Returning no error.");
  }
  if (unknown) {
    return *std::move(unknown);
  }
  return {};
}

}  // namespace

// Works as an optimistic read, change and write: each attempt reads the block afresh, releases in
// a copy and writes it back, and a conflict starts over, up to kMaxRetries times. Handle counts
// come off only after the block write is settled, so a failed write leaves them alone. The result
// lists the addresses that were not allocated.
Result<std::vector<net::IP>> ReleaseIPsFromBlock(const IPAMClient& engine, const Context& ctx,
                                                 const IPAMConfig& config, const HandleRecords& handles,
                                                 std::span<const ReleaseOptions> options, const net::IPNet& cidr) {
  const log::Entry logger = log::WithField("cidr", cidr.String());
  // released and written outlive the loop because the handle decrements and the affinity check
  // need them. Each attempt that gets that far overwrites both, so they describe the last write
  // sent.
  ReleaseResult released;
  model::AllocationBlock written;
  bool done = false;
  for (int attempt = 0; attempt < kMaxRetries && !done; ++attempt) {
    logger.Debug("Getting block so we can release IPs");
    Result<model::KVPair> kv = engine.BlockStore().QueryBlock(ctx, cidr);
    if (!kv) {
      if (!errors::IsResourceDoesNotExist(kv.error())) {
        return std::move(kv).error();
      }
      // No block means nothing in it is allocated, so every requested address is reported as
      // unallocated and the release succeeds.
      std::vector<net::IP> all;
      for (const ReleaseOptions& option : options) {
        std::optional<net::IP> ip = net::ParseIP(option.address);
        if (!ip) {
          return Error::New("failed to parse the given IP: " + gofmt::Excerpt(option.address));
        }
        all.push_back(*ip);
      }
      return all;
    }
    NEROVA_TRY(AllocationBlock block, AllocationBlock::FromPair(*kv, engine.Clock()));
    block.GarbageCollect(config.ipCooldownSeconds);
    NEROVA_TRY(released, block.Release(config, options));
    // Nothing changed for the caller, so the write is skipped, and with it any cooled addresses
    // collected in the copy. With two options, two unallocated addresses return here, while one
    // still leads to a write.
    if (released.unallocated.size() == options.size()) {
      logger.Debug("No IPs need to be released");
      return std::move(released.unallocated);
    }

    // Must be worked out before TakeBlock moves the contents out. A block that still has addresses
    // is kept, and so is an empty one with affinity "host:node-a"; an empty one without affinity
    // is deleted.
    const bool keep = !block.Empty() || HasAffinity(block.Block());
    const model::KVPair next = internal::WithChangedBlock(*kv, std::move(block).TakeBlock());
    written = *next.value.Get<model::AllocationBlock>();
    Result<model::KVPair> wrote = [&] {
      // The client gets a copy, so *kv and next are still as built when BlockWriteLanded needs
      // them after an error.
      model::KVPair sent = keep ? next : *kv;
      if (keep) {
        logger.Info("Updating assignments in block");
        return engine.Client().Update(ctx, sent);
      }
      logger.Info("Deleting non-affine block");
      return engine.Client().DeleteKVP(ctx, sent);
    }();
    if (wrote) {
      done = true;
    } else if (errors::IsResourceUpdateConflict(wrote.error())) {
      // Another writer changed the block since it was read. The next attempt must reread it, as
      // writing this copy again would be based on old contents.
      logger.WithField("error", wrote.error()).Warnf("Failed to update block - retry #%d", attempt);
    } else {
      logger.WithField("error", wrote.error()).Error("Error updating block");
      // An error such as a timeout does not prove that the write failed. If it did land, the code
      // goes on as after a success, or the handles would keep counting released addresses; the
      // null pointer stands for a delete.
      NEROVA_TRY(bool landed, internal::BlockWriteLanded(engine.Client(), engine.Clock(), ctx, *kv,
                                                         keep ? &next : nullptr, wrote.error()));
      if (!landed) {
        return std::move(wrote).error();
      }
      done = true;
    }
  }
  if (!done) {
    // Every attempt ended in a conflict, so no write took effect and no handle count has been
    // touched.
    return MaxRetriesError();
  }

  logger.Debugf("Decrementing handles: %v", released.releasedByHandle);
  NEROVA_CHECK(AfterRelease(engine, ctx, config, cidr, released.releasedByHandle, &handles, written, logger));
  return std::move(released.unallocated);
}

// Runs in two stages: it first checks the options and sorts them by block, then releases each
// block in its own task. A failure in the first stage returns before any block is written. In the
// second stage one block's failure does not undo the others, so the result can hold an error
// together with released addresses.
ReleaseIPsResult IPAMClient::ReleaseIPs(const Context& ctx, std::span<const ReleaseOptions> options) {
  ReleaseIPsResult out;
  std::vector<ReleaseOptions> cut;
  cut.reserve(options.size());
  for (const ReleaseOptions& option : options) {
    // Checked for every option before the first read, so one missing address rejects the whole
    // request.
    if (option.address.empty()) {
      out.error = Error::New(gofmt::Sprintf("No IP address specified in options: %+v", OptionForLog{&option}));
      return out;
    }
    ReleaseOptions copy = option;
    copy.handle = HandleRecordID(option.handle);
    cut.push_back(std::move(copy));
  }
  log::Debugf("Releasing IP addresses: %v", ForLog(cut));

  // Read once and handed to each pool lookup below, so all the addresses are placed by the same
  // set of pools.
  Result<std::vector<api::IPPool>> pools = pools_->GetAllPools(ctx);
  if (!pools) {
    out.error = std::move(pools).error();
    return out;
  }

  // The options by block, in the order given within each block.
  std::map<std::string, std::pair<net::IPNet, std::vector<ReleaseOptions>>> groups;
  // The block listings of the full scan, one per IP version (a listing holds one version's
  // blocks only).
  std::shared_ptr<const model::KVPairList> blocksV4;
  std::shared_ptr<const model::KVPairList> blocksV6;
  for (ReleaseOptions& option : cut) {
    Result<net::IP> ip = option.AsNetIP();
    if (!ip) {
      out.error = std::move(ip).error();
      return out;
    }
    Result<std::optional<api::IPPool>> pool = blockReaderWriter_.GetPoolForIP(ctx, *ip, &*pools);
    if (!pool) {
      log::WithFields({{"ip", ip->String()}, {"error", pool.error()}}).Warn("Failed to get pool for IP");
      out.error = std::move(pool).error();
      return out;
    }
    net::IPNet cidr;
    if (*pool) {
      Result<net::IPNet> blockCIDR = GetBlockCIDRForAddress(*ip, **pool);
      if (!blockCIDR) {
        out.error = std::move(blockCIDR).error();
        return out;
      }
      cidr = *blockCIDR;
    } else {
      log::Warnf("The IP %s is not in any configured pool, trying to find the block by full scan.", ip->String());
      // A reference, so that storing the listing after the lookup fills the shared pointer for
      // this version, and the next address outside the pools can reuse it.
      std::shared_ptr<const model::KVPairList>& blocks = ip->Version() == 4 ? blocksV4 : blocksV6;
      Result<BlockForIP> found = blockReaderWriter_.GetBlockForIP(ctx, *ip, blocks);
      if (!found) {
        out.error = std::move(found).error();
        return out;
      }
      blocks = found->blocks;
      // No block covers the address, so there is nothing to release: it is reported as unallocated
      // and joins no group.
      if (!found->cidr) {
        out.unallocated.push_back(*ip);
        continue;
      }
      cidr = *found->cidr;
    }
    // Keying by the CIDR text brings all addresses of a block into one task. Split over several
    // tasks, they would make this call's own writes to that block conflict with each other.
    auto& group = groups[cidr.String()];
    group.first = cidr;
    group.second.push_back(std::move(option));
  }

  HandleRecords handles;
  // With three or more options the handles are listed; with one or two the map stays empty and the
  // decrements get no record read beforehand.
  if (cut.size() > 2) {
    // One listing costs less than a read per handle once several addresses go at once.
    Result<HandleRecords> listed = ListHandles(*this, ctx);
    if (!listed) {
      out.error = std::move(listed).error();
      return out;
    }
    handles = *std::move(listed);
  }

  // Read once, ahead of the tasks, so that all blocks are released under the same settings.
  Result<IPAMConfig> config = GetIPAMConfig(ctx);
  if (!config) {
    log::Errorf("Error getting IPAM Config: %v", config.error());
    out.error = std::move(config).error();
    return out;
  }

  // Each task gives its unit back before it delivers, and the queue has room for every
  // result, so no task waits on the caller; the tasks are joined before the semaphore and
  // the queue go.
  stdx::sync::WeightedSemaphore units(releaseTasks_);
  // One slot per block: five groups give room for five results. The lower bound of 1 covers a
  // request that left no group at all.
  const auto results = stdx::chans::Channel<RetVal>::Make(std::max<size_t>(groups.size(), 1));
  std::optional<Error> first;
  size_t started = 0;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(groups.size());
    for (const auto& [key, group] : groups) {
      // The unit is taken on the calling thread before the task exists, so the limit bounds the
      // running releases and not merely their work. If the wait fails, no further blocks are
      // started, but the results of those under way are still collected.
      if (Result<void> got = units.Acquire(ctx, 1); !got) {
        log::WithField("error", got.error()).Error("Failed to acquire semaphore");
        first = std::move(got).error();
        break;
      }
      // Counts launched tasks, not groups. After an early break, waiting for one result per group
      // would never end.
      ++started;
      // The references and the group pointer stay valid because the tasks are joined before these
      // locals go and groups no longer changes; results is captured by value.
      tasks.emplace_back([this, &ctx, &config, &handles, &units, results, group = &group] {
        RetVal result;
        Result<std::vector<net::IP>> unallocated =
            ReleaseIPsFromBlock(*this, ctx, *config, handles, group->second, group->first);
        if (!unallocated) {
          log::Errorf("Error releasing IPs: %v", unallocated.error());
          result.error = std::move(unallocated).error();
        } else {
          result.unallocated = *std::move(unallocated);
          // Holds the block's whole group, including addresses that are also listed as
          // unallocated.
          result.released = group->second;
        }
        units.Release(1);
        results.Send(std::move(result));
      });
    }
    // Results come in the order the tasks finish, so the order of addresses across blocks can
    // differ from run to run.
    for (size_t i = 0; i < started; ++i) {
      std::optional<RetVal> result = results.Recv();
      if (!result) {
        break;  // cannot happen: nothing closes the queue
      }
      log::Debugf("Received result %d: unallocated %v, released %v, error %v", i, result->unallocated,
                  ForLog(result->released), result->error);
      // Only one error is returned: a failed Acquire if there was one, otherwise the first to
      // arrive. The others appear only in the log.
      if (result->error && !first) {
        first = result->error;
      }
      out.unallocated.insert(out.unallocated.end(), result->unallocated.begin(), result->unallocated.end());
      out.released.insert(out.released.end(), result->released.begin(), result->released.end());
    }
  }
  out.error = std::move(first);
  return out;
}

Result<void> IPAMClient::GarbageCollectColdIPs(const Context& ctx, const IPAMConfig& config, const model::KVPair& kv) {
  NEROVA_TRY(AllocationBlock block, AllocationBlock::FromPair(kv, *clock_));
  // Without a collected address the block is unchanged, and the write is saved.
  if (!block.GarbageCollect(config.ipCooldownSeconds)) {
    return {};
  }
  log::WithField("cidr", kv.key ? kv.key.String() : std::string()).Debug("Cold IP GC: writing back GC'd block");
  model::KVPair next = internal::WithChangedBlock(kv, std::move(block).TakeBlock());
  // Tried once: a conflict goes back to the caller as an error instead of leading to a reread.
  NEROVA_CHECK(client_->Update(ctx, next));
  return {};
}

// Follows the same read, change and write cycle as ReleaseIPsFromBlock, but picks addresses by
// handle and reads no handle listing. A block that is gone, or holds nothing under the handle,
// counts as done.
Result<void> ReleaseByHandleInBlock(const IPAMClient& engine, const Context& ctx, const IPAMConfig& config,
                                    const net::IPNet& cidr, const ReleaseOptions& options) {
  const log::Entry logger = log::WithFields({{"handle", gofmt::Excerpt(options.handle)}, {"cidr", cidr.String()}});
  for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
    logger.Debug("Querying block so we can release IPs by handle");
    NEROVA_TRY(std::optional<ReadBlock> read, ReadCollected(engine, ctx, config, cidr));
    if (!read) {
      return {};
    }
    model::KVPair* kv = &read->kv;
    AllocationBlock& block = read->block;
    const int64_t num = block.ReleaseByHandle(config, options);
    // Also ends a retry whose addresses another writer has released in the meantime; no count is
    // taken off the handle then.
    if (num == 0) {
      logger.Debug("Block has no addresses with the given handle");
      return {};
    }
    logger.Debugf("Block has %d IPs with the given handle", num);

    model::AllocationBlock written;
    if (block.Empty() && !HasAffinity(block.Block())) {
      logger.Info("Deleting block because it is now empty and has no affinity");
      // Copied for the affinity check, which runs even though the block itself is being deleted.
      written = block.Block();
      model::KVPair sent = *kv;
      Result<model::KVPair> deleted = engine.Client().DeleteKVP(ctx, sent);
      if (!deleted) {
        if (errors::IsResourceUpdateConflict(deleted.error())) {
          logger.Debug("CAD error deleting block - retry");
          continue;
        }
        // A block already gone is what the delete was after, so this passes as success and the
        // handle's count still comes off.
        if (!errors::IsResourceDoesNotExist(deleted.error())) {
          logger.Errorf("Error deleting block: %v", deleted.error());
          NEROVA_TRY(bool landed,
                     internal::BlockWriteLanded(engine.Client(), engine.Clock(), ctx, *kv, nullptr, deleted.error()));
          if (!landed) {
            return std::move(deleted).error();
          }
        }
      }
      logger.Info("Successfully deleted empty block");
    } else {
      logger.Debug("Updating block to release IPs");
      const model::KVPair next = internal::WithChangedBlock(*kv, std::move(block).TakeBlock());
      // TakeBlock has moved the contents into next, so the copy has to come from there and no
      // longer from block.
      written = *next.value.Get<model::AllocationBlock>();
      model::KVPair sent = next;
      Result<model::KVPair> updated = engine.Client().Update(ctx, sent);
      if (!updated) {
        if (errors::IsResourceUpdateConflict(updated.error())) {
          logger.Warnf("CAS error for block, retry #%d: %v", attempt, updated.error());
          continue;
        }
        logger.Errorf("Error updating block '%s': %v", cidr.String(), updated.error());
        // As with the delete, an unclear error is settled by looking at the store: a write that
        // landed counts as success, otherwise the error is returned.
        NEROVA_TRY(bool landed,
                   internal::BlockWriteLanded(engine.Client(), engine.Clock(), ctx, *kv, &next, updated.error()));
        if (!landed) {
          return std::move(updated).error();
        }
      }
      logger.Debug("Successfully released IPs from block");
    }
    // The number comes from the block itself: three addresses found under handle "h1" take three
    // off its record. Without a listing, the null makes the decrement go without a stored record.
    return AfterRelease(engine, ctx, config, cidr, {{options.handle, num}}, nullptr, written, logger);
  }

  // Every attempt lost to another writer. An empty load-balancer block is given up at once:
  // nothing else releases it.
  for (int reads = 0; reads < kMaxRetries; ++reads) {
    // Each round judges the stored block anew, without applying the release. The outcome of a
    // delete is ignored because the next read shows it: a missing block returns success.
    NEROVA_TRY(std::optional<ReadBlock> read, ReadCollected(engine, ctx, config, cidr));
    if (!read) {
      return {};
    }
    const auto& affinity = read->block.Block().affinity;
    // The text is the "<type>:<host>" form of a virtual affinity and must match exactly. Blocks
    // with other affinities, or with addresses left, are not deleted here.
    if (affinity && *affinity == "virtual:load-balancer" && read->block.Empty()) {
      (void)engine.Client().DeleteKVP(ctx, read->kv);
    }
  }
  return Error::New("Hit max retries");
}

// Takes the blocks from the handle's record and releases them one after another. The first failure
// ends the walk, leaving later blocks as they are, while those already released stay released.
Result<void> IPAMClient::ReleaseByHandle(const Context& ctx, std::string_view handleID) {
  const std::string id = HandleRecordID(handleID);
  log::Debugf("Releasing all IPs with handle '%s'", gofmt::Excerpt(id));
  NEROVA_TRY(model::KVPair kv, GetHandle(ctx, handleID));
  const auto* handle = kv.value.Get<model::IPAMHandle>();
  if (handle == nullptr) {
    return Error::New(fmt::format("{} holds no handle record", kv.key.String()));
  }
  Result<IPAMConfig> config = GetIPAMConfig(ctx);
  if (!config) {
    log::Errorf("Error getting IPAM Config: %v", config.error());
    return std::move(config).error();
  }
  // A record without a block map names no addresses, so there is nothing to do.
  if (!handle->block) {
    return {};
  }
  // Only the handle selects what goes; no address or sequence number narrows it.
  const ReleaseOptions options{.address = "", .handle = id, .sequenceNumber = std::nullopt};
  // Walks the local copy of the record, so the decrements made for each block do not disturb the
  // loop. The recorded count is not used; what comes off is the number found in the block.
  for (const auto& [cidrText, count] : *handle->block) {
    NEROVA_TRY(net::ParsedCIDR cidr, net::ParseCIDR(cidrText));
    NEROVA_CHECK(ReleaseByHandleInBlock(*this, ctx, *config, cidr.net, options));
  }
  return {};
}

}  // namespace nerova::ipam
