// Handle records: counting a handle's addresses per block up and down, the clean-up context
// for undoing a count, the listing of a handle's addresses, and pod handle IDs.

#include "lib/ipam/handles.h"

#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/ipam/block.h"
#include "lib/ipam/block_internal.h"
#include "lib/ipam/errors.h"
#include "lib/ipam/ipam_client.h"
#include "lib/std/gofmt/excerpt.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace nerova::ipam {

namespace model = backend::model;

namespace {

namespace log = platform::log;

// The time an undo is given when its caller has less left.
constexpr std::chrono::seconds kCleanupTimeout{30};


// A block's entry in a handle record: its network text.
std::string EntryKey(const net::IPNet& block) { return block.String(); }

// 4 for an IPv4 (or IPv4-mapped) block, else 6.
int VersionOf(const net::IPNet& block) { return block.ip.To4().IsEmpty() ? 6 : 4; }

// Copies the record out of the pair, so that counting on the result does not touch the pair's own
// value. A pair that holds another type gives an error naming the key and the type found.
Result<AllocationHandle> HandleOf(const model::KVPair& kv) {
  const auto* stored = kv.value.Get<model::IPAMHandle>();
  if (stored == nullptr) {
    return Error::New(fmt::format("{} holds no handle record but {:?}", kv.key ? kv.key.String() : "the pair",
                                  kv.value.TypeName()));
  }
  model::IPAMHandle handle = *stored;
  if (const auto* key = kv.key.Get<model::IPAMHandleKey>(); key != nullptr && handle.handleID.empty()) {
    // The stored value does not carry its ID on every datastore; the key always does.
    handle.handleID = key->handleID;
  }
  return AllocationHandle(std::move(handle));
}

}  // namespace

// AllocationHandle

int64_t AllocationHandle::IncrementBlock(const net::IPNet& block, int64_t num) {
  // A stored record may come without a block map, so one is made before the entry is looked up.
  if (!handle_.block) {
    handle_.block.emplace();
  }
  return (*handle_.block)[EntryKey(block)] += num;
}

Result<int64_t> AllocationHandle::DecrementBlock(const net::IPNet& block, int64_t num) {
  const std::string key = EntryKey(block);
  if (!handle_.block || !handle_.block->contains(key)) {
    return Error::New(fmt::format("Tried to decrement block {} by {} but it isn't linked to handle {}", key, num,
                                  stdx::gofmt::Excerpt(handle_.handleID)));
  }
  int64_t& count = handle_.block->at(key);
  // Worked out apart from the entry, so a refusal leaves the entry alone. With a count of 3,
  // taking 2 stores 1, taking 3 removes the entry, and taking 4 gives -1 and fails.
  const int64_t left = count - num;
  if (left < 0) {
    return Error::New(fmt::format("Tried to decrement block {} by {} but it only has {} addresses on handle {}", key,
                                  num, count, stdx::gofmt::Excerpt(handle_.handleID)));
  }
  // Erasing the entry leaves count dangling, which is why the result is returned from left.
  if (left == 0) {
    handle_.block->erase(key);
  } else {
    count = left;
  }
  return left;
}

int64_t AllocationHandle::TotalCountByVersion(int ipVersion) const {
  if (!handle_.block || (ipVersion != 4 && ipVersion != 6)) {
    return 0;
  }
  int64_t total = 0;
  for (const auto& [cidr, count] : *handle_.block) {
    const bool v6 = cidr.find(':') != std::string::npos;
    if (v6 == (ipVersion == 6)) {
      total += count;
    }
  }
  return total;
}

std::optional<PodHandleID> ParsePodHandleID(std::string_view handleID, std::string_view network) {
  const std::string_view id = HandlePart(handleID);
  // The size test must come before the index, which would otherwise run past the end when the ID
  // is just the network. With network "net", "netx.abc" fails here on the "x"; "net." passes and
  // is refused below for its empty container.
  if (!id.starts_with(network) || id.size() <= network.size() || id[network.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view container = id.substr(network.size() + 1);
  if (container.empty() || container.find('.') != std::string_view::npos) {
    return std::nullopt;
  }
  return PodHandleID{.network = std::string(network), .containerID = std::string(container)};
}

// IPAMClient's handle steps.

Result<model::KVPair> IPAMClient::GetHandle(const Context& ctx, std::string_view handleID) const {
  const std::string recordID = HandleRecordID(handleID);
  Result<model::KVPair> got = client_->Get(ctx, model::IPAMHandleKey{.handleID = recordID}, "");
  // The second read is made only if the first found no record and the ID was really cut, which the
  // differing lengths show.
  if (got || !errors::IsResourceDoesNotExist(got.error()) || recordID.size() == handleID.size()) {
    return got;
  }
  // A record written under the whole ID, carriage return and all, is still found.
  Result<model::KVPair> whole = client_->Get(ctx, model::IPAMHandleKey{.handleID = std::string(handleID)}, "");
  // With neither record present, the caller gets the error for the cut ID. Another failure of the
  // second read is passed on as it is, since IncrementHandle takes "does not exist" as leave to
  // create a record.
  if (!whole && errors::IsResourceDoesNotExist(whole.error())) {
    return got;
  }
  return whole;
}

// Each attempt reads the record, checks the cap, counts and writes back. A write refused because
// another host changed the record leads to a new attempt that starts from a fresh read, so no
// other host's count is overwritten.
Result<void> IPAMClient::IncrementHandle(const Context& ctx, std::string_view handleID, const net::IPNet& block,
                                         int64_t num, int64_t maxAllocPerIPVersion) const {
  const std::string recordID = HandleRecordID(handleID);
  for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
    model::KVPair kv;
    Result<model::KVPair> stored = GetHandle(ctx, handleID);
    if (stored) {
      kv = *std::move(stored);
    } else if (errors::IsResourceDoesNotExist(stored.error())) {
      log::Infof("Creating new handle: %s", stdx::gofmt::Excerpt(recordID));
      model::IPAMHandle fresh;
      fresh.handleID = recordID;
      fresh.block.emplace();
      kv = model::KVPair{.key = model::IPAMHandleKey{.handleID = recordID}, .value = model::Value::Make(std::move(fresh))};
    } else {
      return std::move(stored).error();
    }
    // The state before counting, kept because kv is changed below and SettleHandleWrite needs
    // both.
    const model::KVPair read = kv;
    NEROVA_TRY(AllocationHandle handle, HandleOf(kv));

    if (maxAllocPerIPVersion > 0) {
      // The cap covers all blocks of this block's IP version together. With 1 held and a cap of 1,
      // one more makes 2 and is refused before any write, while an IPv6 block can still be counted
      // if only IPv4 is at its cap. A cap of 0 or less means no limit.
      const int64_t current = handle.TotalCountByVersion(VersionOf(block));
      if (current + num > maxAllocPerIPVersion) {
        return Error::Make<ErrMaxAllocReached>(recordID, current, maxAllocPerIPVersion);
      }
    }
    handle.IncrementBlock(block, num);
    kv.value = model::Value::Make(std::move(handle).TakeHandle());

    // The fresh pair built above has no revision, so it goes to Create; a record read with its
    // revision goes to Update.
    const bool create = kv.revision.empty();
    // The client gets a copy, as kv is still needed after the call as the state intended.
    model::KVPair sent = kv;
    Result<model::KVPair> written = create ? client_->Create(ctx, sent) : client_->Update(ctx, sent);
    if (written) {
      return {};
    }
    // A refused write is known not to have counted. After another error the count may already be
    // stored, and a plain retry could add it twice, so the outcome is settled first.
    if (!internal::WriteRefused(written.error())) {
      NEROVA_TRY(bool counted, SettleHandleWrite(ctx, read, &kv));
      if (counted && ctx.Err()) {
        // The request has ended before its block write: the count comes off again.
        auto [settle, done] = internal::SettleContext(ctx, *clock_);
        // Runs under the settle context because ctx has ended, and passes no pair so that the
        // record is read again. Once the undo succeeds, the check below returns the error of ctx.
        Result<void> undone = DecrementHandle(settle, handleID, block, num, nullptr);
        done();
        NEROVA_CHECK(std::move(undone));
      } else if (counted) {
        return {};
      }
    }
    if (std::optional<Error> ended = ctx.Err()) {
      // Another attempt cannot succeed once the context has ended.
      return *ended;
    }
    log::WithField("error", written.error()).Warn(create ? "Failed to create handle, retry" : "Failed to update handle, retry");
  }
  return MaxRetriesError();
}

Result<void> IPAMClient::DecrementHandle(const Context& ctx, std::string_view handleID, const net::IPNet& block,
                                         int64_t num, const model::KVPair* stored) const {
  for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
    // A copy: the caller's pair may be shared with other tasks and stays as it is.
    model::KVPair kv;
    // The given pair serves the first attempt only. If it says 2 while the datastore holds 3, the
    // update to 1 is refused, the next attempt reads 3 and stores 2.
    if (attempt == 0 && stored != nullptr) {
      kv = *stored;
    } else {
      NEROVA_TRY(kv, GetHandle(ctx, handleID));
    }
    NEROVA_TRY(AllocationHandle handle, HandleOf(kv));
    // A missing entry or too low a count ends the call before anything is written.
    NEROVA_CHECK(handle.DecrementBlock(block, num));

    // Must be asked before TakeHandle moves the record out of handle; it decides between deleting
    // and updating.
    const bool last = handle.Empty();
    const std::string id = HandleRecordID(handleID);
    const model::KVPair read = kv;
    kv.value = model::Value::Make(std::move(handle).TakeHandle());
    Result<model::KVPair> written = [&] {
      model::KVPair sent = kv;
      if (last) {
        log::Debugf("Deleting handle: %s", stdx::gofmt::Excerpt(id));
        return client_->DeleteKVP(ctx, sent);
      }
      log::Debugf("Updating handle: %s", stdx::gofmt::Excerpt(id));
      return client_->Update(ctx, sent);
    }();
    // When the last entry goes, a record that has already vanished is the result wanted, so it
    // counts as success.
    if (written || (last && errors::IsResourceDoesNotExist(written.error()))) {
      log::Debugf("Decremented handle '%s' by %d", stdx::gofmt::Excerpt(id), num);
      return {};
    }
    if (!internal::WriteRefused(written.error())) {
      // Counted down or not, and perhaps still to be: settled before anything is retried, so
      // that the count never comes off twice.
      NEROVA_TRY(bool counted, SettleHandleWrite(ctx, read, last ? nullptr : &kv));
      if (counted) {
        log::Debugf("Decremented handle '%s' by %d", stdx::gofmt::Excerpt(id), num);
        return {};
      }
      if (std::optional<Error> ended = ctx.Err()) {
        return *ended;
      }
      // The write is settled as not applied, so counting again from a fresh read is correct.
      continue;
    }
    // Among refused writes only a conflict is retried, since a fresh read can resolve it; other
    // refusals go back to the caller.
    if (!errors::IsResourceUpdateConflict(written.error())) {
      return std::move(written).error();
    }
  }
  return MaxRetriesError();
}

// Tells whether a write of unclear outcome took effect: true if it did, false if the caller may
// count again. A null intended stands for the deletion of the record. It uses its own context, as
// the end of ctx may be what broke the write.
Result<bool> IPAMClient::SettleHandleWrite(const Context& ctx, const model::KVPair& read,
                                           const model::KVPair* intended) const {
  auto [settle, done] = internal::SettleContext(ctx, *clock_);
  const std::optional<model::KVPair> write = intended != nullptr ? std::optional(*intended) : std::nullopt;
  Result<internal::WriteOutcome> outcome =
      internal::SettleWrite(*client_, settle, read, write,
                            [&](const model::KVPair* stored) { return internal::HandleCarries(stored, intended); });
  // Called before the outcome is checked, because NEROVA_TRY may leave the function.
  done();
  NEROVA_TRY(internal::WriteOutcome settled, std::move(outcome));
  return settled == internal::WriteOutcome::kApplied;
}

stdx::context::CancelableContext IPAMClient::ContextForCleanup(const Context& ctx) const {
  const std::optional<stdx::context::SteadyTime> deadline = ctx.Deadline();
  // With 5 seconds left, or a deadline already past, the undo gets a full 30 seconds that a cancel
  // of ctx cannot cut short. With 30 seconds or more, or no deadline, it is a child of ctx and
  // ends with it.
  if (deadline && *deadline - clock_->Monotonic() < kCleanupTimeout) {
    return clock_->WithTimeout(stdx::context::WithoutCancel(ctx), kCleanupTimeout);
  }
  return stdx::context::WithCancel(ctx);
}

// The handle record only says which blocks to read; the addresses come from the blocks themselves,
// and the recorded counts are not compared with them.
Result<std::vector<net::IP>> IPAMClient::IPsByHandle(const Context& ctx, std::string_view handleID) {
  NEROVA_TRY(model::KVPair kv, GetHandle(ctx, handleID));
  NEROVA_TRY(AllocationHandle handle, HandleOf(kv));
  Result<IPAMConfig> config = GetIPAMConfig(ctx);
  if (!config) {
    log::Errorf("Error getting IPAM Config: %v", config.error());
    return std::move(config).error();
  }
  // Blocks are searched by the cut ID, even when the record was found under the whole one.
  const std::string_view part = HandlePart(handleID);
  std::vector<net::IP> ips;
  if (!handle.Handle().block) {
    return ips;
  }
  for (const auto& [cidrText, count] : *handle.Handle().block) {
    Result<net::ParsedCIDR> cidr = net::ParseCIDR(cidrText);
    // Parsing, reading and converting are chained, so that a failure in one of them arrives at the
    // single check below.
    Result<model::KVPair> blockPair =
        cidr ? blockReaderWriter_.QueryBlock(ctx, cidr->net) : Result<model::KVPair>(std::move(cidr).error());
    Result<AllocationBlock> block =
        blockPair ? AllocationBlock::FromPair(*blockPair, *clock_) : Result<AllocationBlock>(std::move(blockPair).error());
    // One unreadable block does not fail the listing, so the result can hold fewer addresses than
    // the record counts.
    if (!block) {
      log::WithField("error", block.error())
          .Warnf("Couldn't read block %s referenced by handle %s", stdx::gofmt::Excerpt(cidrText), stdx::gofmt::Excerpt(part));
      continue;
    }
    // Done before listing, and only on the block in hand: nothing here writes it back.
    block->GarbageCollect(config->ipCooldownSeconds);
    for (const net::IP& ip : block->IPsByHandle(part)) {
      ips.push_back(ip);
    }
  }
  return ips;
}

}  // namespace nerova::ipam
