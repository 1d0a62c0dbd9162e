#pragma once
// lib/ipam/block_internal.h: helpers shared by the block's source files. Included only by
// lib/ipam/*.cc and the folder's tests.

#include "api/ippool.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/key.h"
#include "lib/net/ip.h"
#include "lib/std/gofmt/format.h"

#include "lib/std/errors/errors.h"

#include <cstdint>
#include <string_view>

namespace nerova::ipam::internal {

/// address plus offset, byte by byte; the empty address when the sum leaves the family's range
/// (as IncrementIP gives).
net::IP AddOrdinal(const net::IP& address, uint64_t offset);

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
