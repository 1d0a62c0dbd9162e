// Changes that keep an address assigned: its move to another handle, its owner attributes,
// and the upgrade of a host's block affinities written by older versions.

#include "api/ipam.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/ipam/block.h"
#include "lib/ipam/block_internal.h"
#include "lib/ipam/handles.h"
#include "lib/ipam/ipam_client.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "platform/k8s/meta/label_selector.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace nerova::ipam {

namespace model = backend::model;

namespace {

namespace log = platform::log;
namespace gofmt = stdx::gofmt;
namespace meta = platform::k8s::meta;
using namespace std::chrono_literals;


// The exhaustion error of the operations on one address.
Error AddressMaxRetriesError() { return Error::New("max retries hit - excessive concurrent IPAM requests"); }

// The first wait of UpgradeHost; it doubles after every failed attempt.
constexpr std::chrono::nanoseconds kUpgradeFirstWait = 100ms;

// The owner printed with its member names, or <nil>.
struct OwnerForLog {
  // Points at the caller's optional instead of copying it, so the wrapper must not outlive the
  // formatting call it is made for.
  const std::optional<AttributeOwner>* owner;
};
void FormatGo(gofmt::Printer& p, const OwnerForLog& o) {
  if (!*o.owner) {
    p.Nil();
    return;
  }
  p.Struct(gofmt::Field("Namespace", (*o.owner)->namespaceName), gofmt::Field("Name", (*o.owner)->name));
}
struct UpdatesForLog {
  const OwnerAttributeUpdates* updates;
};
void FormatGo(gofmt::Printer& p, const UpdatesForLog& u) {
  p.Struct(gofmt::Field("ActiveOwnerAttrs", u.updates->activeOwnerAttrs),
           gofmt::Field("ClearActiveOwner", u.updates->clearActiveOwner),
           gofmt::Field("AlternateOwnerAttrs", u.updates->alternateOwnerAttrs),
           gofmt::Field("ClearAlternateOwner", u.updates->clearAlternateOwner));
}
struct PreconditionsForLog {
  const std::optional<OwnerAttributePreconditions>* preconditions;
};
// Absent preconditions print as nil, which keeps them apart in the log from preconditions that are
// present but ask for nothing. The two expected owners go through OwnerForLog, so each prints its
// members or its own nil.
void FormatGo(gofmt::Printer& p, const PreconditionsForLog& c) {
  if (!*c.preconditions) {
    p.Nil();
    return;
  }
  const OwnerAttributePreconditions& pre = **c.preconditions;
  p.Struct(gofmt::Field("ExpectedActiveOwner", OwnerForLog{&pre.expectedActiveOwner}),
           gofmt::Field("VerifyActiveOwnerEmpty", pre.verifyActiveOwnerEmpty),
           gofmt::Field("ExpectedAlternateOwner", OwnerForLog{&pre.expectedAlternateOwner}),
           gofmt::Field("VerifyAlternateOwnerEmpty", pre.verifyAlternateOwnerEmpty));
}

// Judges the request by itself, before the datastore is read. An expected owner is mandatory, and
// both its namespace and its name must be filled in, so that a move cannot go ahead on a
// half-named owner.
Result<void> CheckMove(const net::IP& ip, const MoveOptions& options) {
  if (options.toHandle.empty()) {
    return Error::New("no target handle specified in options");
  }
  if (!options.expectedOwner) {
    return Error::New("no expected owner specified in options; moving an address requires verifying who owns it");
  }
  const AttributeOwner& owner = *options.expectedOwner;
  if (owner.namespaceName.empty() || owner.name.empty()) {
    return Error::New("expected owner must name both a namespace and a pod");
  }
  // The attributes to be stored must name the same owner that the caller expects to find. With an
  // expected owner of pod a in namespace x, attributes naming pod b are refused here, whatever the
  // block holds.
  if (!AttributeOwner::Matches(&owner, options.attrs)) {
    return Error::New(fmt::format(
        "new attributes for {} do not match the expected owner pod={} namespace={}; a move cannot change who owns "
        "an address",
        ip.String(), gofmt::Excerpt(owner.name), gofmt::Excerpt(owner.namespaceName)));
  }
  return {};
}

// Refuses requests that contradict themselves: setting and clearing the same owner, or expecting
// an owner while demanding that there be none. The active and alternate sides are checked
// separately, so setting the active owner while clearing the alternate one passes.
Result<void> CheckOwnerRequest(const OwnerAttributeUpdates* updates,
                               const std::optional<OwnerAttributePreconditions>& preconditions) {
  if (updates == nullptr) {
    return Error::New("updates cannot be nil");
  }
  if (updates->clearActiveOwner && updates->activeOwnerAttrs) {
    return Error::New("cannot set both ClearActiveOwner=true and ActiveOwnerAttrs: these are mutually exclusive");
  }
  if (updates->clearAlternateOwner && updates->alternateOwnerAttrs) {
    return Error::New("cannot set both ClearAlternateOwner=true and AlternateOwnerAttrs: these are mutually exclusive");
  }
  if (preconditions) {
    if (preconditions->expectedActiveOwner && preconditions->verifyActiveOwnerEmpty) {
      return Error::New("cannot set both ExpectedActiveOwner and VerifyActiveOwnerEmpty: these are mutually exclusive");
    }
    if (preconditions->expectedAlternateOwner && preconditions->verifyAlternateOwnerEmpty) {
      return Error::New(
          "cannot set both ExpectedAlternateOwner and VerifyAlternateOwnerEmpty: these are mutually exclusive");
    }
  }
  return {};
}

}  // namespace

// Keeps the handle counts from falling below what the block holds by working in a fixed order:
// count the address on the target handle, write the block, then take it off the previous handle. A
// stop in between leaves a handle counting one too many, which is the direction RecountHandle can
// repair. A write known not to have applied has its count taken back before the retry or the
// return.
Result<void> IPAMClient::MoveIPToHandle(const Context& ctx, const net::IP& ip, const MoveOptions& requested) {
  NEROVA_CHECK(CheckMove(ip, requested));
  MoveOptions options = requested;
  // Both handles are brought to their record form once, up front, so that the block, the
  // comparison with the previous handle and the handle counts all work on the same text.
  options.toHandle = HandleRecordID(requested.toHandle);
  options.expectedHandle = HandleRecordID(requested.expectedHandle);
  const log::Entry logger = log::WithFields({{"ip", ip.String()}, {"toHandle", gofmt::Excerpt(options.toHandle)}});

  NEROVA_TRY(std::optional<api::IPPool> pool, blockReaderWriter_.GetPoolForIP(ctx, ip, nullptr));
  if (!pool) {
    return Error::New(fmt::format("the provided IP address {} is not in a configured pool", ip.String()));
  }
  Result<IPAMConfig> config = GetIPAMConfig(ctx);
  if (!config) {
    logger.WithField("error", config.error()).Error("Error getting IPAM config");
    return std::move(config).error();
  }
  // The block's CIDR follows from the address and its pool, so it is worked out once; the block
  // itself is read afresh in every attempt.
  NEROVA_TRY(net::IPNet cidr, GetBlockCIDRForAddress(ip, *pool));

  for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
    Result<model::KVPair> kv = blockReaderWriter_.QueryBlock(ctx, cidr);
    if (!kv) {
      logger.WithField("error", kv.error()).Error("Error getting block");
      return std::move(kv).error();
    }
    NEROVA_TRY(AllocationBlock block, AllocationBlock::FromPair(*kv, *clock_));
    // Collection changes just this decoded copy. It reaches the datastore together with the move,
    // or not at all when the attempt returns early.
    block.GarbageCollect(config->ipCooldownSeconds);
    // The move is checked and made in memory, and the handle that held the address until now comes
    // back. A refusal ends the operation without a retry, before any count has changed.
    Result<std::string> previous = block.MoveIPToHandle(*config, ip, options);
    if (!previous) {
      logger.WithField("error", previous.error()).Error("Failed to move address to new handle");
      return std::move(previous).error();
    }
    // A repeated move to the same handle succeeds here, ahead of IncrementHandle, so the address
    // is not counted on that handle a second time.
    if (*previous == options.toHandle) {
      // Writing would also renew the allocation's sequence number, which a later guarded
      // release by the same owner would then no longer match.
      logger.Debug("Attributes given with the move are not applied: the address stays as it is");
      logger.Info("Address is already owned by the target handle, nothing to move");
      return {};
    }

    // The count goes up before the block is written, so a failure here leaves the block as it was.
    // The final 0 sets no limit on how many addresses the target handle may hold.
    if (Result<void> counted = IncrementHandle(ctx, options.toHandle, cidr, 1, 0); !counted) {
      logger.WithField("error", counted.error()).Warn("Failed to increment target handle");
      return gofmt::Errorf("failed to increment handle %s: %w", gofmt::Excerpt(options.toHandle), counted.error());
    }
    const model::KVPair next = internal::WithChangedBlock(*kv, std::move(block).TakeBlock());
    // Update gets its own copy, so next stays exactly what was meant to be stored and can be
    // compared with the block if the outcome has to be settled.
    model::KVPair sent = next;
    Result<model::KVPair> written = client_->Update(ctx, sent);
    bool landed = written.ok();
    // An error from Update does not prove that nothing was stored; the reply may have been lost
    // after the write applied. Undoing the count on such an error alone could leave the block
    // holding an address that its handle does not count.
    if (!written) {
      Result<bool> settled = internal::BlockWriteLanded(*client_, *clock_, ctx, *kv, &next, written.error());
      if (!settled) {
        // The block may hold the move yet: the target handle keeps counting the address.
        logger.WithField("error", settled.error()).Warnf("Could not tell whether the write of block %s applied", cidr.String());
        return std::move(written).error();
      }
      landed = *settled;
    }
    if (landed) {
      // An empty previous handle means that the address was held without one, so there is no count
      // to take off.
      if (!previous->empty()) {
        // The move is stored: the previous handle's count comes off even when the request's
        // own context has ended.
        stdx::context::CancelableContext cleanup = internal::SettleContext(ctx, *clock_);
        // A failure here is logged and the move still reported as done, because the block already
        // names the new handle. The previous handle then counts one address too many.
        if (Result<void> r = DecrementHandle(cleanup.ctx, *previous, cidr, 1, nullptr); !r) {
          logger.WithFields({{"error", r.error()}, {"fromHandle", gofmt::Excerpt(*previous)}})
              .Warn("Failed to decrement previous handle");
        }
        cleanup.cancel();
      }
      logger.WithField("fromHandle", gofmt::Excerpt(*previous)).Info("Moved address to new handle");
      return {};
    }

    // The write is known not to have applied, so the target's count is undone, under a context
    // that leaves time for it even if the caller's is about to end. This also happens before a
    // retry, because the next attempt counts again: one conflict followed by a success gives +1,
    // -1, +1, a net count of one.
    stdx::context::CancelableContext cleanup = ContextForCleanup(ctx);
    if (Result<void> r = DecrementHandle(cleanup.ctx, options.toHandle, cidr, 1, nullptr); !r) {
      logger.WithField("error", r.error()).Warn("Failed to decrement target handle after failed block update");
    }
    cleanup.cancel();
    // Reached only when Update failed, since a successful one sets landed, so written is sure to
    // hold an error. A conflict means the block changed after it was read, and the whole step is
    // repeated on a fresh read; other errors end the operation.
    if (!errors::IsResourceUpdateConflict(written.error())) {
      logger.WithField("error", written.error()).Warnf("Update failed on block %s", cidr.String());
      return std::move(written).error();
    }
    logger.Debug("CAS error moving address - retry");
  }
  return AddressMaxRetriesError();
}

// Reads the block once and writes nothing. The collection is made on the local copy, so the answer
// follows the cooldown now configured and not just what was last stored.
Result<model::AllocationAttribute> IPAMClient::GetAssignmentAttributes(const Context& ctx, const net::IP& ip) {
  NEROVA_TRY(std::optional<api::IPPool> pool, blockReaderWriter_.GetPoolForIP(ctx, ip, nullptr));
  if (!pool) {
    log::Errorf("Error reading pool for %s", ip.String());
    // An address outside the pools gives a typed ResourceDoesNotExist carrying the address, where
    // the move and the owner update give a plain error, so callers of this query can recognise the
    // case by its type.
    return Error::Make<errors::ErrorResourceDoesNotExist>(Error::New("No valid IPPool"), ip.String());
  }
  Result<IPAMConfig> config = GetIPAMConfig(ctx);
  if (!config) {
    log::Errorf("Error getting IPAM Config: %v", config.error());
    return std::move(config).error();
  }
  NEROVA_TRY(net::IPNet cidr, GetBlockCIDRForAddress(ip, *pool));
  Result<model::KVPair> kv = blockReaderWriter_.QueryBlock(ctx, cidr);
  if (!kv) {
    log::Errorf("Error reading block %s: %v", cidr.String(), kv.error());
    return std::move(kv).error();
  }
  NEROVA_TRY(AllocationBlock block, AllocationBlock::FromPair(*kv, *clock_));
  block.GarbageCollect(config->ipCooldownSeconds);
  return block.AllocationAttributesForIP(ip);
}

// The address stays with its handle, so no handle record is touched and the block write is the
// single change. That makes a plain compare-and-swap loop enough, without the counting and undoing
// that MoveIPToHandle needs.
Result<void> IPAMClient::SetOwnerAttributes(const Context& ctx, const net::IP& ip, std::string_view handleID,
                                            const OwnerAttributeUpdates& updates,
                                            const std::optional<OwnerAttributePreconditions>& preconditions) {
  NEROVA_CHECK(CheckOwnerRequest(&updates, preconditions));
  log::WithFields({{"ip", ip.String()},
                   {"handleID", gofmt::Excerpt(handleID)},
                   {"updates", gofmt::Sprintf("%+v", UpdatesForLog{&updates})},
                   {"preconditions", gofmt::Sprintf("%+v", PreconditionsForLog{&preconditions})}})
      .Info("Setting owner attributes");

  NEROVA_TRY(std::optional<api::IPPool> pool, blockReaderWriter_.GetPoolForIP(ctx, ip, nullptr));
  if (!pool) {
    return Error::New(fmt::format("the provided IP address {} is not in a configured pool", ip.String()));
  }
  Result<IPAMConfig> config = GetIPAMConfig(ctx);
  if (!config) {
    log::Errorf("Error getting IPAM Config: %v", config.error());
    return std::move(config).error();
  }
  NEROVA_TRY(net::IPNet cidr, GetBlockCIDRForAddress(ip, *pool));
  log::Debugf("IP %s is in block '%s'", ip.String(), cidr.String());

  for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
    Result<model::KVPair> kv = blockReaderWriter_.QueryBlock(ctx, cidr);
    if (!kv) {
      log::WithField("error", kv.error()).Error("Error getting block");
      return std::move(kv).error();
    }
    NEROVA_TRY(AllocationBlock block, AllocationBlock::FromPair(*kv, *clock_));
    block.GarbageCollect(config->ipCooldownSeconds);
    // The handle and the preconditions are checked against the block read in this attempt. If
    // another writer changes the owner between the read and the write, the conflict leads to a new
    // read, and the preconditions are judged again on the new owner.
    if (Result<void> set = block.SetOwnerAttributes(*config, ip, handleID, updates, preconditions); !set) {
      log::WithField("error", set.error()).Error("Failed to set owner attributes");
      return set;
    }
    model::KVPair next = internal::WithChangedBlock(*kv, std::move(block).TakeBlock());
    Result<model::KVPair> written = client_->Update(ctx, next);
    if (written) {
      log::Info("Successfully set owner attributes");
      return {};
    }
    if (!errors::IsResourceUpdateConflict(written.error())) {
      log::WithField("error", written.error()).Error("Failed to update block");
      return std::move(written).error();
    }
    log::Debug("CAS error setting owner attributes - retry");
  }
  // Reached when all kMaxRetries attempts ended in an update conflict; any other outcome has
  // returned from inside the loop.
  return AddressMaxRetriesError();
}

namespace internal {

// Doubles the wait but stops at the largest duration, as signed overflow would be undefined. 100ms
// gives 200ms. The test divides the maximum instead of doubling the wait, so the comparison itself
// cannot overflow.
std::chrono::nanoseconds DoubledBackoff(std::chrono::nanoseconds wait) {
  constexpr auto kMax = std::chrono::nanoseconds::max();
  return wait > kMax / 2 ? kMax : wait * 2;
}

// One pass of UpgradeHost: every affinity without the type label, of this node, labelled.
Result<void> AttemptUpgradeHost(backend::api::Client& client, const Context& ctx, std::string_view nodeName) {
  log::WithField("node", std::string(nodeName)).Info("Upgrading any IPAM affinities from older versions....");
  // Selecting on the absence of the label makes a repeated pass cheap: affinities labelled by an
  // earlier pass are no longer listed, so a retry works on those still left.
  meta::LabelSelector selector;
  selector.matchExpressions.push_back(
      {.key = std::string(model::kLabelAffinityType), .operatorName = std::string(meta::kLabelSelectorOpDoesNotExist)});
  const model::ResourceListOptions options{.kind = std::string(apis::internalapi::kKindBlockAffinity),
                                           .labelSelector = selector};
  NEROVA_TRY(model::KVPairList listed, client.List(ctx, options, ""));

  int upgraded = 0;
  std::vector<Error> failed;
  for (const auto& listedPair : listed.kvPairs) {
    model::KVPair kv = *listedPair;
    // The affinity may arrive as either of two types, the internal or the served one. Each is
    // labelled by its own function and stored back as the type it came in, and a pair holding
    // neither is passed over.
    if (const auto* internal = kv.value.Get<apis::internalapi::BlockAffinity>()) {
      // The selector asks about the label alone, so the listing can hold other nodes' affinities,
      // and these must be left untouched.
      if (internal->spec.node != nodeName) {
        continue;
      }
      apis::internalapi::BlockAffinity labelled = *internal;
      model::EnsureBlockAffinityLabels(labelled);
      kv.value = model::Value::Make(std::move(labelled));
    } else if (const auto* served = kv.value.Get<api::BlockAffinity>()) {
      if (served->spec.node != nodeName) {
        continue;
      }
      api::BlockAffinity labelled = *served;
      model::EnsureBlockAffinityLabelsV3(labelled);
      kv.value = model::Value::Make(std::move(labelled));
    } else {
      continue;
    }
    Result<model::KVPair> written = client.Update(ctx, kv);
    if (written) {
      ++upgraded;
      continue;
    }
    // One failed update does not stop the pass: the error is kept and the next affinity is tried,
    // so a single conflict does not hold up the others.
    failed.push_back(written.error());
    // Once the deadline has passed, further updates under the same context would fail too, so the
    // pass ends with what it has.
    if (errors::Is(written.error(), stdx::context::DeadlineExceeded())) {
      break;
    }
  }
  if (upgraded == 0 && failed.empty()) {
    log::Info("No affinities needed to be upgraded.");
    return {};
  }
  log::Infof("Upgraded %d block affinities belonging to this host.", upgraded);
  // Any failure fails the pass, even beside successes. With three affinities labelled and one
  // refused, the pass logs 3 and returns an error, and the next pass has just the refused one left
  // to do.
  if (!failed.empty()) {
    return Error::New(gofmt::Sprintf("failed to upgrade some block affinities: %v", failed));
  }
  return {};
}

}  // namespace internal

// Repeats the pass until one succeeds or the wait between passes is cut short. There is no limit
// on attempts, so the caller's context is what bounds it; the waits run 100ms, 200ms, 400ms and so
// on.
Result<void> IPAMClient::UpgradeHost(const Context& ctx, std::string_view nodeName) {
  std::chrono::nanoseconds wait = kUpgradeFirstWait;
  while (true) {
    Result<void> attempt = internal::AttemptUpgradeHost(*client_, ctx, nodeName);
    if (attempt) {
      return {};
    }
    log::WithField("error", attempt.error()).Error("Failed to upgrade IPAM blocks of this host.");
    // When the wait fails, as it does once the context ends, the caller gets the error of the last
    // pass, which says what could not be upgraded.
    if (!clock_->Sleep(ctx, wait)) {
      return attempt;
    }
    log::WithField("error", attempt.error()).Error("Retrying...");
    wait = internal::DoubledBackoff(wait);
  }
}

}  // namespace nerova::ipam
