// Assignment: addresses taken from one block, automatic assignment from a host's blocks, the
// assignment of a given address, and the host block guarantee.

#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/ipam/block.h"
#include "lib/ipam/block_acquire.h"
#include "lib/ipam/block_search.h"
#include "lib/ipam/block_store.h"
#include "lib/ipam/block_internal.h"
#include "lib/ipam/errors.h"
#include "lib/ipam/handles.h"
#include "lib/ipam/ipam_client.h"
#include "lib/ipam/reserved.h"
#include "lib/net/prefix.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace nerova::ipam {

namespace model = backend::model;
using namespace std::chrono_literals;

namespace {

namespace log = platform::log;
namespace gofmt = stdx::gofmt;

// The block limit when neither the request nor the configuration sets one.
constexpr int64_t kDefaultBlockLimit = 20;
// The waits between the looks at a handle whose other request has not written its block yet.
constexpr std::chrono::milliseconds kFirstBackoff{10};
// Doubling from the first wait gives 10, 20, 40, 80, 160 and 320 ms; the next step would be 640,
// so it is cut to 500 and stays there.
constexpr std::chrono::milliseconds kMaxBackoff{500};
// How long a handle record must count too many, unchanged, before it is corrected.
constexpr std::chrono::seconds kDriftSettle{1};

// Has to find the error through HandleCountFailure's Unwrap as well, because
// AssignFromExistingBlock returns a reached cap in that wrapper while AssignIP gets it straight
// from IncrementHandle.
bool MaxAllocReached(const Error& err) { return errors::As<ErrMaxAllocReached>(err) != nullptr; }
bool Insufficient(const Error& err) { return errors::As<ErrInsufficientIPsByHandle>(err) != nullptr; }

// A failure to count addresses on their handle: no other block cures it. Its text is the
// cause's, which stays reachable.
class HandleCountFailure final : public errors::ErrorInfo {
 public:
  explicit HandleCountFailure(Error cause) : cause_{std::move(cause)} {}
  std::string Message() const override { return cause_[0].Message(); }
  std::span<const Error> Unwrap() const override { return cause_; }

 private:
  // An array of one, so that Unwrap can hand out a span over storage that lives as long as this
  // object.
  Error cause_[1];
};

// Load balancer use gives the virtual type and every other use the host type. That includes an
// empty use, which AssignIP accepts and AutoAssignVersion refuses before it gets here.
AffinityConfig AffinityFor(const api::IPPoolAllowedUse& use, std::string_view host) {
  return {.affinityType = std::string(use == api::kIPPoolAllowedUseLoadBalancer ? kAffinityTypeVirtual
                                                                               : kAffinityTypeHost),
          .host = std::string(host)};
}

// A pair whose key is not a block key yields a default IPNet instead of an error.
net::IPNet BlockCIDROf(const model::KVPair& block) {
  const auto* key = block.key.Get<model::BlockKey>();
  return key != nullptr ? net::IPNetFromPrefix(key->cidr) : net::IPNet();
}


std::string ReservedText(const std::optional<HostReservedAttr>& reserved) {
  if (!reserved) {
    return "<nil>";
  }
  // Doubled braces are the escape for a literal brace: values 1, 2, h and n print as
  // &{StartOfBlock:1 EndOfBlock:2 Handle:h Note:n}.
  return fmt::format("&{{StartOfBlock:{} EndOfBlock:{} Handle:{} Note:{}}}", reserved->startOfBlock,
                     reserved->endOfBlock, reserved->handle, reserved->note);
}

// Appends the addresses of reuse that result does not hold yet (whatever their prefix
// lengths), up to its requested count.
void AppendReused(IPAMAssignments& result, const std::vector<net::IPNet>& reuse) {
  for (const net::IPNet& ip : reuse) {
    if (static_cast<int64_t>(result.ips.size()) >= result.numRequested) {
      return;
    }
    // Compares addresses alone. With 3 requested, .1 already in the result and .1, .2, .3 to
    // reuse, .1 is skipped and .2 and .3 are added, so no address is reported twice.
    const bool held = std::any_of(result.ips.begin(), result.ips.end(),
                                  [&](const net::IPNet& have) { return have.ip.Equal(ip.ip); });
    if (!held) {
      result.ips.push_back(ip);
    }
  }
}

// The growing wait between looks at a handle another request is still writing.
class Backoff {
 public:
  Result<void> Wait(const Context& ctx, stdx::clock::Clock& clock) {
    // A failed sleep returns at once and leaves the next wait as it was. Callers pass that error
    // on, which ends the request instead of starting another attempt.
    NEROVA_CHECK(clock.Sleep(ctx, next_));
    next_ = std::min<std::chrono::milliseconds>(next_ * 2, kMaxBackoff);
    return {};
  }

 private:
  std::chrono::milliseconds next_ = kFirstBackoff;
};

}  // namespace

// Assignment from one block.

Result<std::vector<net::IPNet>> IPAMClient::AssignFromExistingBlock(
    const Context& ctx, const IPAMConfig& config, const model::KVPair& block, int64_t num,
    const std::optional<std::string>& handleID, const std::optional<OwnerAttributes>& attrs, bool affinityCheck,
    int64_t maxAllocPerIPVersion, const AffinityConfig& affinity, const AddrFilter& reserved) const {
  // Takes up to num addresses in three ordered steps: pick them in a working copy, count them on
  // the handle, write the block. Counting comes before the write so that a process stopped in
  // between leaves the handle counting too many, which RecountHandle can correct, rather than too
  // few, which would let the handle exceed its cap.
  const net::IPNet cidr = BlockCIDROf(block);
  log::Fields fields{{affinity.affinityType, affinity.host}, {"block", cidr.String()}};
  if (handleID) {
    fields.emplace("handle", gofmt::Excerpt(*handleID));
  }
  const log::Entry logger = log::WithFields(fields);
  logger.Infof("Attempting to assign %d addresses from block", num);

  NEROVA_TRY(AllocationBlock working, AllocationBlock::FromPair(block, *clock_));
  // Runs before the assignment so that whatever it frees can be handed out in the same pass and is
  // saved by the same write.
  working.GarbageCollect(config.ipCooldownSeconds);
  Result<std::vector<net::IPNet>> ips = working.AutoAssign(num, handleID, affinity, attrs, affinityCheck, reserved);
  if (!ips) {
    logger.WithField("error", ips.error()).Error("Error in auto assign");
    return ips;
  }
  // A full block is a success with an empty list: nothing is counted or written, and the caller
  // goes on to another block.
  if (ips->empty()) {
    logger.Info("Block is full");
    return ips;
  }

  // The block may give fewer addresses than asked for. The increment and its undo both use this
  // real number, so they cancel out exactly.
  const auto taken = static_cast<int64_t>(ips->size());
  if (handleID) {
    logger.Debug("Incrementing handle");
    if (Result<void> counted = IncrementHandle(ctx, *handleID, cidr, taken, maxAllocPerIPVersion); !counted) {
      logger.WithField("error", counted.error()).Info("Failed to increment handle");
      // The wrapper tells fromBlock that the handle failed and not the block. A reached cap
      // arrives in the same wrapper and is told apart by its cause.
      return Error::Make<HandleCountFailure>(std::move(counted).error());
    }
  }

  logger.Info("Writing block in order to claim IPs");
  ++working.Block().sequenceNumber;
  // Copying the pair keeps the key and the revision that were read, so a block changed by another
  // writer in the meantime makes the update fail with a conflict instead of overwriting that
  // change.
  model::KVPair write = block;
  write.value = model::Value::Make(std::move(working).TakeBlock());
  // Update gets its own copy, so write still holds exactly what was meant to be stored when
  // BlockWriteLanded needs it for its check.
  model::KVPair sent = write;
  Result<model::KVPair> written = client_->Update(ctx, sent);
  if (!written) {
    logger.WithField("error", written.error()).Info("Failed to update block");
    // An error from Update does not prove that the block is unchanged, for instance when only the
    // answer was lost. The outcome decides what happens to the handle: applied counts as success,
    // not applied undoes the count, and unknown leaves the count alone.
    Result<bool> landed = internal::BlockWriteLanded(*client_, *clock_, ctx, block, &write, written.error());
    if (!landed) {
      // The block may hold the addresses yet: the handle keeps counting them.
      logger.WithField("error", landed.error()).Warn("Could not tell whether the block write applied");
      return std::move(written).error();
    }
    if (*landed) {
      logger.Infof("Successfully claimed IPs: %v", *ips);
      return ips;
    }
    if (handleID) {
      logger.Debug("Decrementing handle since we failed to allocate IP(s)");
      // The undo runs under its own cleanup context rather than the request's. If it fails, that
      // is only logged: the handle then counts too many, which is the drift RecountHandle looks
      // for.
      auto [cleanup, done] = ContextForCleanup(ctx);
      if (Result<void> undone = DecrementHandle(cleanup, *handleID, cidr, taken, nullptr); !undone) {
        logger.WithField("error", undone.error()).Warn("Failed to decrement handle");
      }
      done();
    }
    // The caller gets the update's own error, because fromBlock recognises a conflict by it and
    // then reads the block again.
    return std::move(written).error();
  }
  logger.Infof("Successfully claimed IPs: %v", *ips);
  return ips;
}

// Answers a handle at its cap with the addresses it already holds, which makes a repeated request
// succeed with the same result. It returns exactly num addresses of the wanted version, or
// ErrInsufficientIPsByHandle when fewer are found, which callers take as a sign to wait and look
// again. With a recount given, a shortfall also checks whether the handle's count is too high.
Result<std::vector<net::IPNet>> IPAMClient::HandleMaxAllocReached(const Context& ctx, std::string_view handleID,
                                                                  int64_t num, int ipVersion, HandleRecount* recount) {
  const log::Entry logger = log::WithField("handle", gofmt::Excerpt(handleID));
  logger.Info("MaxAlloc limit reached, checking for existing allocation");
  Result<std::vector<net::IP>> held = IPsByHandle(ctx, handleID);
  if (!held) {
    logger.WithField("error", held.error()).Warn("Failed to query existing IPs by handle after maxAlloc error");
    return std::move(held).error();
  }
  std::vector<net::IPNet> kept;
  for (const net::IP& ip : *held) {
    // Both sides ask only whether the version is 4, so a handle holding addresses of both families
    // offers just those of the family being assigned.
    if ((ip.Version() == 4) == (ipVersion == 4)) {
      kept.push_back(ip.Network());
    }
  }
  const auto existing = static_cast<int64_t>(kept.size());
  if (existing < num) {
    // A shortfall means that the handle counts addresses its blocks do not show: either another
    // request has yet to write its block, or the count is stale. A correction made here does not
    // change this answer; it takes effect when the caller retries and increments the handle again.
    // A failed recount is only logged, for the same reason.
    if (recount != nullptr) {
      if (Result<bool> corrected = RecountHandle(ctx, handleID, *recount); !corrected) {
        logger.WithField("error", corrected.error()).Warn("Failed to recount the handle's addresses");
      }
    }
    if (existing > 0) {
      logger.WithFields({{"existingCount", existing}, {"requiredCount", num}})
          .Info("Partial allocation found, concurrent operation in progress - will retry");
    } else {
      logger.Info("No existing IPs found yet, concurrent operation in progress - will retry");
    }
    return Error::Make<ErrInsufficientIPsByHandle>(std::string(handleID), existing, num);
  }
  logger.WithField("existingIPs", log::Stringer{gofmt::Sprintf("%v", kept)})
      .Info("Found sufficient existing IP allocations, reusing them");
  // Only ever shortens the list, since fewer than num addresses returned above.
  kept.resize(static_cast<size_t>(num));
  return kept;
}

// Compares each block's count in the handle record with the addresses that block really holds, and
// returns true only when it has written a lower count. An excess must be seen at the same revision
// in two looks at least kDriftSettle apart, and recount carries the first sighting between calls.
// On a false return, a revision still set in recount means an excess is being watched, and an
// empty one means there is nothing to wait for.
Result<bool> IPAMClient::RecountHandle(const Context& ctx, std::string_view handleID, HandleRecount& recount) {
  Result<model::KVPair> stored = GetHandle(ctx, handleID);
  if (!stored) {
    if (errors::IsResourceDoesNotExist(stored.error())) {
      recount = {};
      return false;
    }
    return std::move(stored).error();
  }
  const auto* record = stored->value.Get<model::IPAMHandle>();
  if (record == nullptr || !record->block) {
    recount = {};
    return false;
  }
  NEROVA_TRY(IPAMConfig config, GetIPAMConfig(ctx));
  const std::string_view part = HandlePart(handleID);

  // The loop walks the stored record and edits this copy, so erasing an entry does not disturb the
  // iteration.
  model::IPAMHandle corrected = *record;
  bool over = false;
  for (const auto& [cidrText, count] : *record->block) {
    Result<net::ParsedCIDR> cidr = net::ParseCIDR(cidrText);
    // An entry whose CIDR does not parse cannot be checked against a block and keeps its count.
    if (!cidr) {
      continue;
    }
    int64_t real = 0;
    // A missing block holds no addresses, so real stays 0 and its entry is dropped. Any other read
    // failure ends the recount, since taking an unreadable block for an empty one would erase
    // counts that are still in use.
    Result<model::KVPair> blockPair = blockReaderWriter_.QueryBlock(ctx, cidr->net);
    if (blockPair) {
      NEROVA_TRY(AllocationBlock block, AllocationBlock::FromPair(*blockPair, *clock_));
      block.GarbageCollect(config.ipCooldownSeconds);
      real = static_cast<int64_t>(block.IPsByHandle(part).size());
    } else if (!errors::IsResourceDoesNotExist(blockPair.error())) {
      return std::move(blockPair).error();
    }
    // Counts are only lowered. A record of 3 for a block holding 1 becomes 1, a record of 2 for a
    // missing block is erased, and a record of 1 for a block holding 2 is left alone.
    if (count > real) {
      over = true;
      if (real == 0) {
        corrected.block->erase(cidrText);
      } else {
        (*corrected.block)[cidrText] = real;
      }
    }
  }
  // With no excess left, an earlier sighting is forgotten, so a later excess has to settle for the
  // full time again.
  if (!over) {
    recount = {};
    return false;
  }
  const stdx::clock::MonoTime now = clock_->Monotonic();
  // Any change to the handle gives it a new revision and restarts the clock, so a handle in active
  // use is not corrected.
  if (recount.revision != stored->revision) {
    // Perhaps another request counted and is about to write its block: look again later.
    recount = {.revision = stored->revision, .firstSeen = now};
    return false;
  }
  // Keeps recount as it is for the next look. With the callers' waits of 10, 20, 40, 80, 160, 320
  // and 500 ms, an unchanged excess first seen at 0 is still too young at 630 ms and passes at
  // 1130 ms, the eighth look.
  if (now - recount.firstSeen < kDriftSettle) {
    return false;
  }

  const log::Entry logger = log::WithField("handle", gofmt::Excerpt(part));
  model::KVPair write = *stored;
  // Must be read before corrected is moved into the value below.
  const bool empty = corrected.block->empty();
  write.value = model::Value::Make(std::move(corrected));
  // A record with no blocks left is deleted instead of being stored empty. Either call carries the
  // revision read above, so a request that touched the handle since then wins.
  Result<model::KVPair> written = empty ? client_->DeleteKVP(ctx, write) : client_->Update(ctx, write);
  recount = {};
  if (!written) {
    // Another request changed or removed the handle first. That is no failure, but nothing was
    // corrected either, so the caller must not take the count as lowered.
    if (errors::IsResourceUpdateConflict(written.error()) || errors::IsResourceDoesNotExist(written.error())) {
      return false;
    }
    return std::move(written).error();
  }
  logger.Warn("Handle counted more addresses than its blocks hold, corrected the count");
  return true;
}

// Automatic assignment.

AutoAssignResult IPAMClient::AutoAssign(const Context& ctx, const AutoAssignArgs& args) {
  // Runs IPv4 and then IPv6, each through AutoAssignVersion. A version with a count of 0 is
  // skipped and stays without a result. A failure ends the request but does not take back what was
  // assigned: when IPv6 fails, the IPv4 addresses are returned next to the error, so a caller must
  // look at both.
  Result<std::string> host = DecideHostname(args.hostname);
  if (!host) {
    return {.v4 = std::nullopt, .v6 = std::nullopt, .error = std::move(host).error()};
  }
  log::Infof("Auto-assign %d ipv4, %d ipv6 addrs for host '%s'", args.num4, args.num6, *host);

  AutoAssignResult out;
  // One version's run; false when it failed and the request ends.
  const auto run = [&](int version, std::optional<IPAMAssignments>& into) {
    const bool v4 = version == 4;
    log::Debugf("Assigning IPv%d addresses", version);
    for (const net::IPNet& pool : v4 ? args.ipv4Pools : args.ipv6Pools) {
      // One pool of the wrong family refuses this version before any of its addresses are taken,
      // though IPv4 addresses may already be assigned when the IPv6 list turns out to be mixed.
      if ((pool.ip.Version() == 4) != v4) {
        out.error = Error::New(v4 ? "provided IPv4 IPPools list contains one or more IPv6 IPPools"
                                  : "provided IPv6 IPPools list contains one or more IPv4 IPPools");
        return false;
      }
    }
    VersionAssignment got = AutoAssignVersion(ctx, args, version, *host);
    // Stored before the error is looked at, so that addresses taken before a failure still reach
    // the caller.
    into = std::move(got.assignments);
    if (got.error) {
      log::Errorf("Error assigning IPV%d addresses: %v", version, *got.error);
      out.error = std::move(got.error);
      return false;
    }
    return true;
  };
  if (args.num4 != 0 && !run(4, out.v4)) {
    return out;
  }
  if (args.num6 != 0) {
    run(6, out.v6);
  }
  return out;
}

// Fills the request in two stages: first from the host's own blocks, claiming new ones up to the
// limit, then, unless affinity is strict, from blocks that are not the host's. Failures before the
// result is set up return no assignments; later ones return the addresses taken so far together
// with the error. Running out of space is no error: the result is simply shorter than requested.
VersionAssignment IPAMClient::AutoAssignVersion(const Context& ctx, const AutoAssignArgs& args, int ipVersion,
                                                std::string_view host) {
  const bool v4 = ipVersion == 4;
  const int64_t num = v4 ? args.num4 : args.num6;
  const std::optional<std::string>& handleID = args.handleID;
  const std::optional<OwnerAttributes>& attrs = args.attrs;
  const std::span<const net::IPNet> requestedPools = v4 ? args.ipv4Pools : args.ipv6Pools;
  const int64_t maxBlocksPerHost = args.maxBlocksPerHost;
  const std::optional<HostReservedAttr>& reserved = v4 ? args.hostReservedAttrIPv4s : args.hostReservedAttrIPv6s;
  const api::IPPoolAllowedUse& use = args.intendedUse;
  const std::optional<platform::k8s::core::Namespace>& ns = args.namespaceObject;
  const int64_t maxAllocPerIPVersion = args.maxAllocToHandlePerIPVersion;
  if (use.empty()) {
    log::Error("Attempting to auto-assign an IP without specifying intended use.");
    return {.assignments = std::nullopt, .error = ErrMissingIntendedUse()};
  }
  const AffinityConfig affinity = AffinityFor(use, host);
  Result<IPAMConfig> config = GetIPAMConfig(ctx);
  if (!config) {
    return {.assignments = std::nullopt, .error = std::move(config).error()};
  }
  Result<AddrFilterPtr> filter = GetReservedIPs(ctx, *reservations_);
  if (!filter) {
    return {.assignments = std::nullopt, .error = gofmt::Errorf("failed to look up reserved IPs: %w", filter.error())};
  }

  log::Fields fields{{"host", host}};
  if (handleID) {
    fields.emplace("handle", gofmt::Excerpt(*handleID));
  }
  const log::Entry logger = log::WithFields(fields);
  logger.Info("Looking up existing affinities for host");
  Result<HostAffinityBlocks> prepared =
      PrepareAffinityBlocksForHost(ctx, *config, requestedPools, ipVersion, host, reserved, use, ns);
  if (!prepared) {
    return {.assignments = std::nullopt, .error = std::move(prepared).error()};
  }
  logger.Debugf("Found %d affine IPv%d blocks for host: %v", prepared->affineBlocks.size(), ipVersion,
                prepared->affineBlocks);

  // The block limit: the smaller of the request's and the configuration's when both are set,
  // else the one set, else the default.
  int64_t limit = 0;
  // Examples: configured 4 and requested 10 gives 4; configured 4 and requested 2 gives 2;
  // configured 4 and requested 0 gives 4; both 0 gives the default of 20.
  const int64_t configured = config->maxBlocksPerHost;
  if (configured > 0 && maxBlocksPerHost > configured) {
    logger.Debugf("Global per-node block limit (%d) is more restrictive than per-request limit (%d), use it.",
                  configured, maxBlocksPerHost);
    limit = configured;
  } else if (maxBlocksPerHost != 0) {
    limit = maxBlocksPerHost;
  } else {
    logger.Debug("No per-request block limit, using global value.");
    limit = configured;
  }
  if (limit == 0) {
    logger.Debug("No max block config, defaulting to reasonable limit");
    limit = kDefaultBlockLimit;
  }
  logger.Debugf("Host must not use more than %d blocks", limit);

  VersionAssignment out{.assignments = IPAMAssignments{.ips = {},
                                                       .ipVersion = ipVersion,
                                                       .numRequested = num,
                                                       .hostReservedAttr = reserved,
                                                       .msgs = {}},
                        .error = std::nullopt};
  IPAMAssignments& result = *out.assignments;
  // Computed afresh at each use, because fromBlock and onCap grow the result. When 4 are requested
  // and the first block gives 1, the next block is asked for 3.
  const auto missing = [&] { return num - static_cast<int64_t>(result.ips.size()); };
  // Moves the whole answer out, and result refers into it, so the caller must return the value at
  // once and not touch result again.
  const auto fail = [&](Error err) {
    out.error = std::move(err);
    return std::move(out);
  };

  BlockAssignState state{.engine = this,
                         .ipVersion = ipVersion,
                         .affinity = affinity,
                         .pools = prepared->pools,
                         .remainingAffineBlocks = {prepared->affineBlocks.begin(), prepared->affineBlocks.end()},
                         .hostReservedAttr = reserved,
                         .allowNewClaim = true,
                         .reservedIPs = *filter};
  int64_t blockCount = static_cast<int64_t>(prepared->affineBlocks.size());
  // Both last for the whole run and not for one block: the sighting of a handle's excess and the
  // growing wait carry over when the search moves to another block.
  HandleRecount recount;
  Backoff backoff;

  // The answer to a handle at its cap: the addresses it holds once it holds enough, else a
  // wait and another look. An error only when the request has ended.
  enum class CapOutcome { kReused, kRetry };
  const auto onCap = [&]() -> Result<CapOutcome> {
    // Asks for the full num and not for what is missing, since the handle's addresses include
    // those this run has already taken; AppendReused skips these. The handle is present here
    // because the cap is only reported by IncrementHandle, which is not called without one.
    Result<std::vector<net::IPNet>> reuse = HandleMaxAllocReached(ctx, *handleID, num, ipVersion, &recount);
    if (reuse) {
      AppendReused(result, *reuse);
      return CapOutcome::kReused;
    }
    // Only a shortfall is worth waiting for. Another lookup failure is retried without a wait,
    // within the attempts of fromBlock, unless the request's context has ended.
    if (Insufficient(reuse.error())) {
      NEROVA_CHECK(backoff.Wait(ctx, *clock_));
    } else if (std::optional<Error> ended = ctx.Err()) {
      return *ended;
    }
    return CapOutcome::kRetry;
  };

  // Takes what is still missing from the block cidr (block as found, else read afresh), retrying
  // lost races and a handle at its cap; affine tells the host's own blocks from borrowed ones.
  // An error only when the request must end.
  enum class BlockOutcome { kDone, kReused };
  const auto fromBlock = [&](std::optional<model::KVPair> block, const net::IPNet& cidr, bool affine,
                             std::string_view poolCIDR) -> Result<BlockOutcome> {
    // The text logged if the next read fails; for the host's own blocks the retry paths below
    // replace it with the reason for reading again.
    std::string_view rereadFailure = "Failed to get non-affine block";
    for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
      // The host's own block arrives already read and skips this on the first attempt. A borrowed
      // block, or one reset for a retry, is read here. A failed read, a missing block included,
      // gives up this block only and not the request.
      if (!block) {
        Result<model::KVPair> fresh = blockReaderWriter_.QueryBlock(ctx, cidr);
        if (!fresh) {
          logger.WithField("error", fresh.error()).Warn(rereadFailure);
          return BlockOutcome::kDone;
        }
        block = *std::move(fresh);
      }
      if (!affine) {
        logger.Infof("Attempting to assign IPs from non-affine block %s", cidr);
      }
      const stdx::clock::MonoTime started = clock_->Monotonic();
      // The affinity check is asked for only on the host's own blocks under strict affinity.
      // Borrowed blocks belong to others or to no one, and are tried only when affinity is not
      // strict.
      Result<std::vector<net::IPNet>> ips =
          AssignFromExistingBlock(ctx, *config, *block, missing(), handleID, attrs, affine && config->strictAffinity,
                                  maxAllocPerIPVersion, affinity, **filter);
      if (ips) {
        if (affine) {
          logger.Debugf("Assigned IPs from new block: %s (%v)", *ips, clock_->Monotonic() - started);
        } else if (!ips->empty()) {
          logger.Infof("Successfully assigned IPs from non-affine block %s", cidr);
        }
        result.ips.insert(result.ips.end(), ips->begin(), ips->end());
        return BlockOutcome::kDone;
      }
      const Error err = std::move(ips).error();
      // Comes before the other checks: once the context has ended, whatever error the block gave
      // is a side effect, and retrying or trying more blocks would be pointless.
      if (std::optional<Error> ended = ctx.Err()) {
        return *ended;
      }
      if (errors::IsResourceUpdateConflict(err)) {
        logger.WithField("error", err)
            .Debug(affine ? "CAS Error assigning from new block - retry" : "CAS error assigning from non-affine block - retry");
        if (affine) {
          rereadFailure = "Failed to get block again after update conflict";
        }
        // Drops the pair so that the next attempt reads the block again; a retry with the old
        // revision would only conflict once more.
        block.reset();
        continue;
      }
      // Has to come before the check for HandleCountFailure, because the cap error arrives inside
      // that wrapper and would otherwise end the request instead of leading to reuse or a retry.
      if (MaxAllocReached(err)) {
        NEROVA_TRY(CapOutcome outcome, onCap());
        if (outcome == CapOutcome::kReused) {
          return BlockOutcome::kReused;
        }
        logger.WithField("error", err)
            .Debug(affine ? "Will retry after maxAlloc handling" : "Will retry after maxAlloc handling in non-affine block");
        if (affine) {
          rereadFailure = "Failed to re-query block after ErrMaxAllocReached";
        }
        block.reset();
        continue;
      }
      if (errors::As<HandleCountFailure>(err) != nullptr) {
        // Counting on the handle failed for a reason no other block cures.
        return err;
      }
      // Any other failure concerns this block alone, so the search goes on. Only the host's own
      // block leaves a message in the result, while a borrowed one is just logged.
      if (affine) {
        logger.WithField("error", err).Warn("Failed to assign IPs in newly allocated block");
        result.AddMsg("Failed to assign IPs in newly allocated block");
      } else {
        logger.Warnf("Failed to assign IPs from non-affine block in pool %s", poolCIDR);
      }
      return BlockOutcome::kDone;
    }
    // When the attempts run out, the block is given up without an error and the caller goes on
    // with its next one.
    return BlockOutcome::kDone;
  };

  while (missing() > 0) {
    // Reaching the limit stops new claims only; the blocks the host already has can still be used.
    // Claims stay off for the rest of the run, as the block count never falls.
    if (limit > 0 && blockCount >= limit) {
      state.allowNewClaim = false;
    }
    Result<FoundBlock> found = state.FindOrClaimBlock(ctx, *config, 1);
    if (!found) {
      const Error& err = found.error();
      if (std::optional<Error> ended = ctx.Err()) {
        return fail(*ended);
      }
      // Running out of blocks ends this stage without an error, so that borrowing can follow or a
      // partial result can be returned.
      if (errors::As<NoFreeBlocksError>(err) != nullptr) {
        if (config->strictAffinity) {
          result.AddMsg("No more free affine blocks and strict affinity enabled");
        }
        break;
      }
      // Unlike a lack of free blocks, the block limit ends the request with an error, and
      // borrowing is not tried. The message goes with it in the partial result.
      if (errors::Is(err, ErrBlockLimit())) {
        logger.Warnf("Unable to allocate a new IPAM block; host already has %v blocks but blocks per host limit is %v",
                     blockCount, limit);
        result.AddMsg(
            fmt::format("Need to allocate an IPAM block but could not - limit of {} blocks reached for this node", limit));
      }
      return fail(err);
    }
    // Blocks the host already had were counted at the start, so only new claims are added.
    if (found->newlyClaimed) {
      ++blockCount;
    }

    // Taken before the pair is moved into fromBlock, which needs the CIDR for reading the block
    // again after a conflict.
    const net::IPNet cidr = BlockCIDROf(found->block);
    // A reuse needs no branch of its own here: it brings the handle's num addresses, AppendReused
    // fills the result from them, and the loop condition then ends the search.
    Result<BlockOutcome> taken = fromBlock(std::move(found->block), cidr, true, "");
    if (!taken) {
      return fail(std::move(taken).error());
    }
  }

  if (!config->strictAffinity && missing() != 0) {
    logger.Infof("Attempting to assign %d more addresses from non-affine blocks", missing());
    logger.Info("Looking for blocks with free IP addresses");
    std::vector<std::string> exhausted;
    bool reused = false;
    for (const api::IPPool& pool : state.pools) {
      logger.Debugf("Assigning from non-affine blocks in pool %s", pool.spec.cidr);
      RandomBlockWalk walk = RandomBlockGenerator(pool, host, *clock_);
      while (missing() > 0 && !reused) {
        std::optional<net::IPNet> cidr = walk.Next();
        if (!cidr) {
          exhausted.push_back(pool.spec.cidr);
          logger.Warnf("All addresses exhausted in pool %s", pool.spec.cidr);
          break;
        }
        // A block that is reserved as a whole has nothing to give, so it is passed over without a
        // datastore read. Where only part is reserved, the filter handed to the block's assignment
        // keeps those addresses out.
        if ((*filter)->MatchesWholeCIDR(*cidr)) {
          logger.WithField("cidr", cidr->String()).Debug("Skipping over reserved block");
          continue;
        }
        Result<BlockOutcome> taken = fromBlock(std::nullopt, *cidr, false, pool.spec.cidr);
        if (!taken) {
          return fail(std::move(taken).error());
        }
        // Once the handle's existing addresses have been reused, the handle is at its cap and
        // further blocks could add nothing, so this flag ends both the walk and the loop over the
        // pools.
        reused = *taken == BlockOutcome::kReused;
      }
      if (reused || missing() <= 0) {
        break;
      }
    }
    // Names the pools whose walk came to its end, even when a later pool supplied the rest of the
    // addresses.
    if (!reused && !exhausted.empty()) {
      result.AddMsg(gofmt::Sprintf("No IPs available in pools: %v", exhausted));
    }
  }

  logger.Infof("Auto-assigned %d out of %d IPv%ds: %v", result.ips.size(), num, ipVersion, result.ips);
  return out;
}

// Assignment of a given address.

Result<void> IPAMClient::AssignIP(const Context& ctx, const AssignIPArgs& args) {
  // Assigns one given address. Each attempt reads its block, claims the block if it does not
  // exist, marks the address in a working copy, counts it on the handle and writes the block. A
  // lost race starts the next attempt from a fresh read.
  NEROVA_TRY(std::string host, DecideHostname(args.hostname));
  log::Infof("Assigning IP %s to host: %s", args.ip, host);
  const AffinityConfig affinity = AffinityFor(args.intendedUse, host);

  NEROVA_TRY(std::optional<api::IPPool> pool, blockReaderWriter_.GetPoolForIP(ctx, args.ip, nullptr));
  if (!pool) {
    return Error::New("The provided IP address is not in a configured pool\n");
  }
  // A request without an intended use skips this check, unlike automatic assignment, which demands
  // one.
  if (!args.intendedUse.empty() && !internal::PoolAllowsUse(*pool, args.intendedUse)) {
    return Error::New(gofmt::Sprintf("IP address %s is in IP pool %q, which is not allowed for use %q (allowedUses: %v)",
                                     args.ip, pool->metadata.name, args.intendedUse,
                                     pool->spec.allowedUses.value_or(std::vector<api::IPPoolAllowedUse>{})));
  }
  Result<IPAMConfig> config = GetIPAMConfig(ctx);
  if (!config) {
    log::Errorf("Error getting IPAM Config: %v", config.error());
    return std::move(config).error();
  }
  NEROVA_TRY(net::IPNet blockCIDR, GetBlockCIDRForAddress(args.ip, *pool));
  log::Debugf("IP %s is in block '%s'", args.ip, blockCIDR);

  HandleRecount recount;
  Backoff backoff;
  for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
    Result<model::KVPair> blockPair = blockReaderWriter_.QueryBlock(ctx, blockCIDR);
    if (!blockPair) {
      if (!errors::IsResourceDoesNotExist(blockPair.error())) {
        log::WithField("error", blockPair.error()).Error("Error getting block");
        return std::move(blockPair).error();
      }
      log::Debugf("Block for IP %s does not yet exist, creating", args.ip);
      // Read again just before a claim, since earlier attempts may have waited. The collection and
      // the assignment further down then use this newer configuration too.
      config = GetIPAMConfig(ctx);
      if (!config) {
        log::Errorf("Error getting IPAM Config: %v", config.error());
        return std::move(config).error();
      }
      if (const auto& reserved = args.hostReservedAttr) {
        // A reservation that does not fit the block would reach outside it.
        const int64_t size = model::AllocationBlock(api::IPAMBlockSpec{.cidr = blockCIDR.String()}).NumAddresses();
        // A /26 block has 64 addresses: reserving 60 at the start and 4 at the end fits, while 60
        // and 5 make 65 and are refused. The check comes before the claim, so a bad reservation
        // leaves no affinity behind.
        if (reserved->startOfBlock < 0 || reserved->endOfBlock < 0 ||
            reserved->startOfBlock + reserved->endOfBlock > size) {
          return Error::New("HostReservedAttr has wrong parameters");
        }
      }
      // The affinity is recorded as pending before the block is claimed, and ClaimAffineBlock
      // continues from that record.
      Result<model::KVPair> pending = blockReaderWriter_.GetPendingAffinity(ctx, affinity, blockCIDR);
      if (!pending) {
        if (errors::IsResourceUpdateConflict(pending.error())) {
          log::Debug("CAS error claiming affinity for block - retry");
          continue;
        }
        return std::move(pending).error();
      }
      Result<model::KVPair> claimed =
          blockReaderWriter_.ClaimAffineBlock(ctx, *pending, *config, args.hostReservedAttr, affinity);
      if (!claimed) {
        // The next attempt finds the other claimant's block, and Assign then decides, with the
        // strict affinity setting, whether the address may be taken from it.
        if (errors::As<ErrBlockClaimConflict>(claimed.error()) != nullptr) {
          log::Warnf("Someone else claimed block %s before us", blockCIDR);
          continue;
        }
        if (errors::IsResourceUpdateConflict(claimed.error())) {
          log::Debug("CAS error claiming affine block - retry");
          continue;
        }
        log::WithField("error", claimed.error()).Error("Error claiming block");
        return std::move(claimed).error();
      }
      log::Infof("Claimed new block: %s", blockCIDR);
      // A block claimed just now continues on the same path as one that was found.
      blockPair = std::move(claimed);
    }

    NEROVA_TRY(AllocationBlock block, AllocationBlock::FromPair(*blockPair, *clock_));
    block.GarbageCollect(config->ipCooldownSeconds);
    if (Result<void> assigned = block.Assign(config->strictAffinity, args.ip, args.handleID, args.attrs, affinity);
        !assigned) {
      // A repeated request succeeds without a second count when its own handle already holds the
      // address, but only if the request sets a cap. Without a cap or a handle, the error for an
      // address in use is returned.
      if (errors::As<errors::ErrorResourceAlreadyExists>(assigned.error()) != nullptr && args.handleID &&
          args.maxAllocToHandlePerIPVersion > 0) {
        Result<model::AllocationAttribute> current = block.AllocationAttributesForIP(args.ip);
        if (current && current->handleID && *current->handleID == *args.handleID) {
          log::Infof("IP %s already assigned to handle %s, treating as idempotent success", args.ip,
                     gofmt::Excerpt(*args.handleID));
          return {};
        }
      }
      log::Errorf("Failed to assign address %v: %v", args.ip, assigned.error());
      return assigned;
    }

    if (args.handleID) {
      // Counted after Assign has accepted the address, so a refusal needs no undo, and before the
      // write, so a stop in between leaves the handle counting too many and not too few.
      Result<void> counted =
          IncrementHandle(ctx, *args.handleID, blockCIDR, 1, args.maxAllocToHandlePerIPVersion);
      if (!counted) {
        if (!MaxAllocReached(counted.error())) {
          log::WithField("error", counted.error()).Warn("Failed to increment handle");
          return gofmt::Errorf("failed to increment handle: %w", counted.error());
        }
        const log::Entry capLog = log::WithFields(
            {{"handleID", gofmt::Excerpt(*args.handleID)}, {"ip", args.ip.String()}, {"error", counted.error()}});
        // Asks for a single address of the same version: one is enough to show that the count is
        // not just another request's unfinished work.
        Result<std::vector<net::IPNet>> existing =
            HandleMaxAllocReached(ctx, *args.handleID, 1, args.ip.Version(), &recount);
        if (!existing) {
          capLog.Debug("Will retry AssignIP after maxAlloc handling");
          if (Insufficient(existing.error())) {
            NEROVA_CHECK(backoff.Wait(ctx, *clock_));
          }
          continue;
        }
        // Possible although Assign found the address free, since another request with the same
        // handle may have written the block after it was read here.
        if (std::any_of(existing->begin(), existing->end(),
                        [&](const net::IPNet& held) { return held.ip.Equal(args.ip); })) {
          capLog.Info("Requested IP is already allocated to this handle, treating as success");
          return {};
        }
        // Refuse only on what the handle really holds, not on a count a stopped process left.
        NEROVA_TRY(bool corrected, RecountHandle(ctx, *args.handleID, recount));
        // The count was too high and has been lowered, so the increment is worth trying again at
        // once.
        if (corrected) {
          continue;
        }
        // A revision still set means that an excess was seen but has not yet settled, so the
        // refusal is put off. An empty one means the count holds no excess to wait for, and the
        // error below is final.
        if (!recount.revision.empty()) {
          NEROVA_CHECK(backoff.Wait(ctx, *clock_));
          continue;
        }
        capLog.WithField("existingIPs", log::Stringer{gofmt::Sprintf("%v", *existing)})
            .Error("Handle already has different IP(s) allocated");
        return Error::New(gofmt::Sprintf(
            "handle %s already has IP(s) allocated, cannot assign additional IP %s (maxAllocPerIPVersion=%d)",
            *args.handleID, args.ip, args.maxAllocToHandlePerIPVersion));
      }
    }

    ++block.Block().sequenceNumber;
    model::KVPair write = *blockPair;
    write.value = model::Value::Make(std::move(block).TakeBlock());
    model::KVPair sent = write;
    Result<model::KVPair> written = client_->Update(ctx, sent);
    if (written) {
      return {};
    }
    // Uses the block as read and as meant to be written to find out whether the failed update took
    // effect after all; if it did, the address is assigned and the count stands.
    Result<bool> landed = internal::BlockWriteLanded(*client_, *clock_, ctx, *blockPair, &write, written.error());
    if (!landed) {
      // The block may hold the address yet: the handle keeps counting it.
      log::WithField("error", landed.error()).Warnf("Could not tell whether the write of block %s applied", blockCIDR);
      return std::move(written).error();
    }
    if (*landed) {
      return {};
    }
    // The count must be undone before a retry, or the next attempt would count the same address a
    // second time and could hit the cap through its own leftover.
    if (args.handleID) {
      auto [cleanup, done] = ContextForCleanup(ctx);
      if (Result<void> undone = DecrementHandle(cleanup, *args.handleID, blockCIDR, 1, nullptr); !undone) {
        log::WithField("error", undone.error()).Warn("Failed to decrement handle");
      }
      done();
    }
    if (errors::IsResourceUpdateConflict(written.error())) {
      log::Debug("CAS error assigning IP - retry");
      continue;
    }
    log::WithField("error", written.error()).Warnf("Update failed on block %s", blockCIDR);
    return std::move(written).error();
  }
  return MaxRetriesError();
}

// The host block guarantee.

Result<EnsureBlockResult> IPAMClient::EnsureBlock(const Context& ctx, const BlockArgs& args) {
  // Ensures a block for each version whose reservation is given; with neither given, the result is
  // empty and no block is looked for. A failure for IPv6 returns the error alone, while the block
  // ensured for IPv4 is not given back.
  NEROVA_TRY(std::string host, DecideHostname(args.hostname));
  log::Infof("Ensure block for Host %s, ipv4 attr %v ipv6 attr %v", host,
             ReservedText(args.hostReservedAttrIPv4s), ReservedText(args.hostReservedAttrIPv6s));
  const AffinityConfig affinity{.affinityType = std::string(kAffinityTypeHost), .host = host};

  // One version's block; false when the request ends with an error.
  std::optional<Error> failed;
  const auto ensure = [&](int version, const HostReservedAttr& reserved, std::optional<net::IPNet>& into) {
    const bool v4 = version == 4;
    for (const net::IPNet& pool : v4 ? args.ipv4Pools : args.ipv6Pools) {
      // To4 is empty for an address with no IPv4 form, so the test holds for an IPv6 pool in the
      // IPv4 list and for an IPv4 pool in the IPv6 list.
      if (pool.ip.To4().IsEmpty() == v4) {
        failed = Error::New(v4 ? "provided IPv4 IPPools list contains one or more IPv6 IPPools"
                               : "provided IPv6 IPPools list contains one or more IPv4 IPPools");
        return false;
      }
    }
    Result<net::IPNet> block = EnsureBlock(ctx, reserved, v4 ? args.ipv4Pools : args.ipv6Pools, version, affinity);
    if (!block) {
      log::Errorf("Error ensure IPv%d block: %v", version, block.error());
      failed = std::move(block).error();
      return false;
    }
    into = *block;
    return true;
  };
  EnsureBlockResult out;
  if (args.hostReservedAttrIPv4s && !ensure(4, *args.hostReservedAttrIPv4s, out.v4)) {
    return *failed;
  }
  if (args.hostReservedAttrIPv6s && !ensure(6, *args.hostReservedAttrIPv6s, out.v6)) {
    return *failed;
  }
  return out;
}

// Starts like AutoAssignVersion, with the host's blocks and the reserved addresses, but stops once
// a block is found or claimed: it takes no address and counts nothing on a handle. No block limit
// is applied, so a new claim stays allowed.
Result<net::IPNet> IPAMClient::EnsureBlock(const Context& ctx, const HostReservedAttr& reserved,
                                           std::span<const net::IPNet> pools, int ipVersion,
                                           const AffinityConfig& affinity) {
  const log::Entry logger = log::WithField(affinity.affinityType, affinity.host);
  NEROVA_TRY(IPAMConfig config, GetIPAMConfig(ctx));
  logger.Info("Looking up existing affinities for host");
  // No caller names a use or a namespace here, so the pools are chosen as for a workload and
  // without a namespace.
  NEROVA_TRY(HostAffinityBlocks prepared,
             PrepareAffinityBlocksForHost(ctx, config, pools, ipVersion, affinity.host, reserved,
                                          std::string(api::kIPPoolAllowedUseWorkload), std::nullopt));
  logger.Debugf("Found %d affine IPv%d blocks for host: %v", prepared.affineBlocks.size(), ipVersion,
                prepared.affineBlocks);
  Result<AddrFilterPtr> filter = GetReservedIPs(ctx, *reservations_);
  if (!filter) {
    return gofmt::Errorf("failed to look up reserved IPs: %w", filter.error());
  }
  BlockAssignState state{.engine = this,
                         .ipVersion = ipVersion,
                         .affinity = affinity,
                         .pools = std::move(prepared.pools),
                         .remainingAffineBlocks = {prepared.affineBlocks.begin(), prepared.affineBlocks.end()},
                         .hostReservedAttr = reserved,
                         .allowNewClaim = true,
                         .reservedIPs = *filter};
  // Passes 0 where AutoAssignVersion passes 1, as no address is to be taken from the block. Every
  // failure is returned, the lack of a free block included, because there is no borrowing to fall
  // back on.
  Result<FoundBlock> found = state.FindOrClaimBlock(ctx, config, 0);
  if (!found) {
    logger.WithField("error", found.error()).Error("Failed to ensure a block");
    return std::move(found).error();
  }
  const net::IPNet cidr = BlockCIDROf(found->block);
  logger.Infof("Host's block '%s' ", cidr);
  return cidr;
}

}  // namespace nerova::ipam
