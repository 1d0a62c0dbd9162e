/*
 * Helpers for address arithmetic, for changed copies of stored records, and for finding out
 * whether a write with an unclear result took effect. For the last, BlockWriteLanded rules out
 * errors that prove a refusal, then runs SettleWrite under a context of its own. SettleWrite reads
 * the record again and repeats the write while the revision is still the old one; once it has
 * moved, a predicate such as BlockCarries judges whether the stored contents include the intended
 * change.
 */
#include "lib/ipam/block_internal.h"

#include "lib/backend/model/ipam.h"
#include "lib/errors/errors.h"
#include "lib/ipam/ipam_client.h"

#include <fmt/format.h>

#include <algorithm>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace nerova::ipam::internal {

namespace model = backend::model;

net::IP AddOrdinal(const net::IP& address, uint64_t offset) {
  const net::IP four = address.To4();
  // An IPv4 address in 16-byte form is reduced to four bytes, so an overflow is noticed at the
  // IPv4 limit instead of running into the prefix bytes.
  const net::IP& base = four.IsEmpty() ? address : four;
  if (base.Size() != net::kIPv4Len && base.Size() != net::kIPv6Len) {
    return net::IP();
  }
  std::array<uint8_t, net::kIPv6Len> bytes{};
  const auto in = base.Bytes();
  std::copy(in.begin(), in.end(), bytes.begin());
  uint64_t carry = offset;
  for (size_t i = in.size(); i-- > 0 && carry != 0;) {
    const uint64_t sum = bytes[i] + (carry & 0xff);
    bytes[i] = static_cast<uint8_t>(sum);
    carry = (carry >> 8) + (sum >> 8);
  }
  if (carry != 0) {
    return net::IP();
  }
  return net::IP::FromBytes(std::span<const uint8_t>(bytes.data(), in.size()));
}

// The copy keeps the key and revision of kv, so an update with it still depends on the revision
// that was read; kv itself is left alone.
model::KVPair WithChangedBlock(const model::KVPair& kv, model::AllocationBlock block) {
  ++block.sequenceNumber;
  model::KVPair out = kv;
  out.value = model::Value::Make(std::move(block));
  return out;
}

void FormatGo(stdx::gofmt::Printer& p, const AttributeForLog& a) {
  namespace gofmt = stdx::gofmt;
  const model::AllocationAttribute& attribute = *a.attribute;
  std::optional<std::string> releasedAt;
  if (attribute.releasedAt) {
    releasedAt = attribute.releasedAt->RFC3339();
  }
  p.Struct(gofmt::Field("HandleID", attribute.handleID), gofmt::Field("ActiveOwnerAttrs", attribute.activeOwnerAttrs),
           gofmt::Field("AlternateOwnerAttrs", attribute.alternateOwnerAttrs), gofmt::Field("ReleasedAt", releasedAt));
}

// Changes the state in a copy and keeps the other affinity fields, the key and the revision. A
// pair holding another type of value is an error.
Result<model::KVPair> WithAffinityState(const model::KVPair& kv, std::string_view state) {
  const auto* stored = kv.value.Get<model::BlockAffinity>();
  if (stored == nullptr) {
    return Error::New(fmt::format("{} holds no block affinity but {:?}", kv.key ? kv.key.String() : "the pair",
                                  kv.value.TypeName()));
  }
  model::BlockAffinity changed = *stored;
  changed.state = std::string(state);
  model::KVPair out = kv;
  out.value = model::Value::Make(std::move(changed));
  return out;
}

// A pool without a list of allowed uses allows none here.
bool PoolAllowsUse(const api::IPPool& pool, std::string_view use) {
  const auto& uses = pool.spec.allowedUses;
  return uses && std::find(uses->begin(), uses->end(), use) != uses->end();
}

// True for errors that show the store turned the write down. Any other error, such as a timeout,
// leaves open whether the write landed.
bool WriteRefused(const Error& err) {
  return errors::IsResourceUpdateConflict(err) || errors::IsResourceDoesNotExist(err) ||
         errors::IsResourceAlreadyExists(err) || errors::As<errors::ErrorValidation>(err) != nullptr ||
         errors::IsOperationNotSupported(err) || errors::IsConnectionUnauthorized(err);
}

// Detached from the caller's cancellation, so a request that was cancelled during its write can
// still learn the result, but limited to 30 seconds.
stdx::context::CancelableContext SettleContext(const Context& ctx, stdx::clock::Clock& clock) {
  return clock.WithTimeout(stdx::context::WithoutCancel(ctx), std::chrono::seconds(30));
}

Result<WriteOutcome> SettleWrite(backend::api::Client& client, const Context& ctx, const model::KVPair& read,
                                 const std::optional<model::KVPair>& intended,
                                 const std::function<bool(const model::KVPair*)>& carries) {
  for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
    Result<model::KVPair> stored = client.Get(ctx, read.key, "");
    if (!stored && !errors::IsResourceDoesNotExist(stored.error())) {
      return std::move(stored).error();
    }
    // An empty revision in read means the record did not exist then, so it is unchanged only if it
    // is still absent.
    const bool unchanged = stored ? stored->revision == read.revision : read.revision.empty();
    if (!unchanged) {
      return carries(stored ? &*stored : nullptr) ? WriteOutcome::kApplied : WriteOutcome::kNotApplied;
    }
    model::KVPair again = intended ? *intended : read;
    // No intended pair means a delete. The revision that was read makes the repeat conditional, so
    // it cannot overwrite a change that lands after the Get above.
    Result<model::KVPair> written = !intended           ? client.DeleteKVP(ctx, again)
                                    : read.revision.empty() ? client.Create(ctx, again)
                                                            : client.Update(ctx, again);
    if (written) {
      return WriteOutcome::kApplied;
    }
    if (std::optional<Error> ended = ctx.Err()) {
      return *ended;
    }
    // Refused (the first write, or another, landed meanwhile) or unknown again: read again.
  }
  return MaxRetriesError();
}

namespace {

// Who holds an ordinal of a block: nobody, or a handle (perhaps none) since a sequence number.
struct Holding {
  bool allocated = false;
  std::optional<std::string> handle{};
  uint64_t sequenceNumber = 0;
  friend bool operator==(const Holding&, const Holding&) = default;
};

// A missing block, an ordinal past its end and a free address all give the same empty Holding, so
// blocks of different sizes or absent ones can be compared.
Holding HoldingAt(const model::AllocationBlock* block, size_t ordinal) {
  if (block == nullptr || !block->allocations || ordinal >= block->allocations->size() ||
      !(*block->allocations)[ordinal]) {
    return {};
  }
  const int64_t index = *(*block->allocations)[ordinal];
  Holding out{.allocated = true, .handle = std::nullopt,
              .sequenceNumber = block->GetSequenceNumberForOrdinal(static_cast<int64_t>(ordinal))};
  if (block->attributes && index >= 0 && static_cast<size_t>(index) < block->attributes->size()) {
    out.handle = (*block->attributes)[static_cast<size_t>(index)].handleID;
  }
  return out;
}

const model::AllocationBlock* BlockOf(const model::KVPair* kv) {
  return kv == nullptr ? nullptr : kv->value.Get<model::AllocationBlock>();
}

}  // namespace

// Compares only ordinals the write meant to change, so unrelated changes by others do not matter.
// An assignment must be there with the same handle and sequence number. For a release it is enough
// that the old holding is gone: if h1 held ordinal 3 at sequence 5, finding h2 there still counts
// as released.
bool BlockCarries(const model::KVPair* stored, const model::KVPair& read, const model::KVPair* intended) {
  const model::AllocationBlock* now = BlockOf(stored);
  if (now != nullptr && now->deleted) {
    now = nullptr;
  }
  const model::AllocationBlock* before = BlockOf(&read);
  const model::AllocationBlock* after = BlockOf(intended);
  const size_t ordinals = std::max(before != nullptr && before->allocations ? before->allocations->size() : 0,
                                   after != nullptr && after->allocations ? after->allocations->size() : 0);
  for (size_t o = 0; o < ordinals; ++o) {
    const Holding was = HoldingAt(before, o);
    const Holding meant = HoldingAt(after, o);
    if (was == meant) {
      continue;
    }
    const Holding is = HoldingAt(now, o);
    if (meant.allocated ? is != meant : is == was) {
      return false;
    }
  }
  return true;
}

// A handle marked deleted counts as absent, and absent matches only absent. Otherwise the counts
// for all blocks must be equal, with a missing map taken as empty.
bool HandleCarries(const model::KVPair* stored, const model::KVPair* intended) {
  const auto* now = stored == nullptr ? nullptr : stored->value.Get<model::IPAMHandle>();
  if (now != nullptr && now->deleted) {
    now = nullptr;
  }
  const auto* meant = intended == nullptr ? nullptr : intended->value.Get<model::IPAMHandle>();
  if (now == nullptr || meant == nullptr) {
    return now == nullptr && meant == nullptr;
  }
  const auto counts = [](const model::IPAMHandle& h) {
    return h.block ? h.block->ToStdMap() : std::map<std::string, int64_t>{};
  };
  return counts(*now) == counts(*meant);
}

Result<bool> BlockWriteLanded(backend::api::Client& client, stdx::clock::Clock& clock, const Context& ctx,
                              const model::KVPair& read, const model::KVPair* intended, const Error& err) {
  if (WriteRefused(err)) {
    return false;
  }
  auto [settle, done] = SettleContext(ctx, clock);
  const std::optional<model::KVPair> write = intended != nullptr ? std::optional(*intended) : std::nullopt;
  Result<WriteOutcome> outcome = SettleWrite(client, settle, read, write, [&](const model::KVPair* stored) {
    return BlockCarries(stored, read, intended);
  });
  // Called before the result is unpacked, so that an early return on error cannot skip releasing
  // the context.
  done();
  NEROVA_TRY(WriteOutcome settled, std::move(outcome));
  return settled == WriteOutcome::kApplied;
}

}  // namespace nerova::ipam::internal
