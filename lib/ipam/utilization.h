#pragma once
// lib/ipam/utilization.h: the counting steps of the utilization report (utilization.cc),
// reachable by the folder's tests.
//
//   NEROVA_TRY(internal::PoolSpace space, internal::CountPoolSpace(pool, reserved, blocks));
//   space.capacity;            // 256 for a /24
//   space.reserved;            // its addresses inside reservations, each counted once
//   space.freeOutsideBlocks;   // its addresses in neither a reservation nor a block
//
// Counts are exact (net::BigInt holds 2^128 and more) until ClampToInt reports them as signed
// 64-bit numbers, the largest of which stands for any larger count.

#include "lib/ipam/records.h"
#include "lib/net/big_int.h"
#include "lib/net/ip.h"
#include "lib/net/ip_set.h"
#include "lib/net/prefix.h"
#include "lib/std/errors/errors.h"

#include <cstdint>
#include <span>

namespace nerova::ipam::internal {

/// cidr as a prefix: its address (IPv4 or IPv6) with the length of its mask, which must be a
/// run of leading ones as wide as the address; "CIDR <cidr> cannot be represented as a prefix"
/// otherwise.
Result<net::Prefix> PrefixFromCIDR(const net::IPNet& cidr);
/// 2^(address bits - prefix length).
net::BigInt NumIPsInPrefix(const net::Prefix& prefix);
/// The sum of NumIPsInPrefix over the set's minimal prefixes.
net::BigInt NumIPsInSet(const net::IPSet& set);
/// n when it fits a signed 64-bit integer, else the largest one.
int64_t ClampToInt(const net::BigInt& n);
/// A builder holding pool less each reservation; a reservation that is not a prefix is passed
/// over with a warning.
net::IPSetBuilder SubtractReservations(const net::Prefix& pool, std::span<const net::IPNet> reserved);

/// A pool's capacity, its addresses inside reservations, and its free addresses outside both
/// reservations and blocks, each clamped.
struct PoolSpace {
  int64_t capacity = 0;
  int64_t reserved = 0;
  int64_t freeOutsideBlocks = 0;
};
/// The space of pool with reserved and its blocks taken out; a block that is not a prefix is
/// passed over. An error when pool is not a prefix.
Result<PoolSpace> CountPoolSpace(const net::IPNet& pool, std::span<const net::IPNet> reserved,
                                 std::span<const BlockUtilization> blocks);

}  // namespace nerova::ipam::internal
