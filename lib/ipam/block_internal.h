#pragma once
// lib/ipam/block_internal.h: helpers shared by the block's source files. Included only by
// lib/ipam/*.cc and the folder's tests.

#include "lib/backend/model/block.h"
#include "lib/net/ip.h"
#include "lib/std/gofmt/format.h"

#include <cstdint>

namespace nerova::ipam::internal {

/// address plus offset, byte by byte; the empty address when the sum leaves the family's range
/// (as IncrementIP gives).
net::IP AddOrdinal(const net::IP& address, uint64_t offset);

/// An attribute printed with its member names in log lines; formatted only when the line is.
struct AttributeForLog {
  const backend::model::AllocationAttribute* attribute;
};
void FormatGo(stdx::gofmt::Printer& p, const AttributeForLog& a);

}  // namespace nerova::ipam::internal
