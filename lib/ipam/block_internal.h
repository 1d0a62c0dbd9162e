#pragma once
// lib/ipam/block_internal.h: helpers shared by the engine's source files. Included only by
// lib/ipam/*.cc and the folder's tests.

#include "api/ippool.h"
#include "lib/backend/api/client.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/key.h"
#include "lib/ipam/records.h"
#include "lib/net/ip.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/format.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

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

}  // namespace nerova::ipam::internal
