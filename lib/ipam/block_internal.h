#pragma once
// lib/ipam/block_internal.h: helpers shared by the engine's source files. Included only by
// lib/ipam/*.cc and the folder's tests.

#include "api/ippool.h"
#include "lib/backend/api/client.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/key.h"
#include "lib/ipam/records.h"
#include "lib/net/ip.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/format.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::ipam::internal {

/// address plus offset, byte by byte; the empty address when the sum leaves the family's range
/// (as IncrementIP gives).
net::IP AddOrdinal(const net::IP& address, uint64_t offset);

/// kv holding block, its sequence number advanced by one: the pair that writes a changed block
/// back with compare-and-swap on kv's revision.
backend::model::KVPair WithChangedBlock(const backend::model::KVPair& kv, backend::model::AllocationBlock block);

/// wait doubled, or the largest duration when the double does not fit (the back-off of
/// UpgradeHost).
std::chrono::nanoseconds DoubledBackoff(std::chrono::nanoseconds wait);

/// One pass of UpgradeHost: labels every block affinity of nodeName that lacks the
/// affinity-type label and writes it back.
Result<void> AttemptUpgradeHost(backend::api::Client& client, const Context& ctx,
                                              std::string_view nodeName);

/// Per block prefix text (address/length), the owner of an affinity on a block whose first
/// address lies in pool, listed over every host and every affinity type; of several affinities
/// on one block, the last listed.
Result<std::map<std::string, AffinityConfig>> AffinityConfigsByBlocks(backend::api::Client& client,
                                                                      const Context& ctx, const net::IPNet& pool);

/// An attribute printed with its member names in log lines; formatted only when the line is.
struct AttributeForLog {
  const backend::model::AllocationAttribute* attribute;
};
void FormatGo(stdx::gofmt::Printer& p, const AttributeForLog& a);

/// kv, a block affinity pair, with its state replaced: a new value, the rest of the pair kept;
/// an error when kv holds no block affinity.
Result<backend::model::KVPair> WithAffinityState(const backend::model::KVPair& kv, std::string_view state);

/// Whether pool's allowed uses name use (exactly, case and all).
bool PoolAllowsUse(const api::IPPool& pool, std::string_view use);

/// The pools of selected that allow use, in order: "no configured Nerova pools for node
/// <host>" when selected is empty, ErrNoQualifiedPool wrapped ("..., no pools match the
/// required use (<use>)") when none does.
Result<std::vector<api::IPPool>> PoolsForUse(std::span<const api::IPPool> selected, const api::IPPoolAllowedUse& use,
                                             std::string_view host);

// Writes whose outcome is unknown. A write that ends on its deadline, on a lost connection or
// on an unavailable server may have been applied, or may still be applied once the datastore
// goes on; acting on a guess (undoing a handle count for addresses a block holds, or counting
// a handle down twice) loses addresses for good. Such a write is settled first.

/// Whether err is the datastore's answer that a write did not apply: an update conflict, an
/// entry missing or already present, a refused value or operation, refused credentials. Any
/// other failure leaves the write's outcome open.
bool WriteRefused(const Error& err);

/// What a write turned out to be.
enum class WriteOutcome { kApplied, kNotApplied };

/// The context a write is settled under and the steps that complete a write under: the
/// caller's values without its cancellation, ending 30 seconds from now by clock, so that it
/// outlives a caller whose deadline ended the write. The caller cancels it when done.
stdx::context::CancelableContext SettleContext(const Context& ctx, stdx::clock::Clock& clock);

/// Settles a compare-and-swap write of intended (none: a deletion of read) made from read (an
/// empty revision: a create) whose call ended without telling whether it applied. While the
/// entry stands at read's revision (or, for a create, is still absent) the write is made once
/// more at that revision, so that the first can no longer apply later: its success means
/// applied. Once the entry has moved on, carries(stored) (null when the entry is gone) tells
/// whether it holds the write. A failure of ctx or of the datastore leaves the outcome unknown
/// and is returned.
Result<WriteOutcome> SettleWrite(backend::api::Client& client, const Context& ctx,
                                 const backend::model::KVPair& read,
                                 const std::optional<backend::model::KVPair>& intended,
                                 const std::function<bool(const backend::model::KVPair*)>& carries);

/// Whether stored (null: gone) holds the change from the block read to intended (null: the
/// block deleted): at every ordinal the change allocated, the same handle and sequence number;
/// at every ordinal it freed, no longer the allocation read had.
bool BlockCarries(const backend::model::KVPair* stored, const backend::model::KVPair& read,
                  const backend::model::KVPair* intended);

/// Whether stored (null: gone) holds intended's counts (null: the record deleted).
bool HandleCarries(const backend::model::KVPair* stored, const backend::model::KVPair* intended);

/// After a block write of intended (null: the block's deletion) made from read failed with
/// err: whether the block holds it after all. False at once when err refuses the write;
/// otherwise settled under a SettleContext of ctx; an error when even that cannot tell.
Result<bool> BlockWriteLanded(backend::api::Client& client, stdx::clock::Clock& clock, const Context& ctx,
                              const backend::model::KVPair& read, const backend::model::KVPair* intended,
                              const Error& err);

}  // namespace nerova::ipam::internal
