// The utilization report: per pool and per block, the addresses that exist, are assigned, are
// withheld by reservations and are free.

#include "lib/ipam/utilization.h"

#include "lib/backend/model/block.h"
#include "lib/backend/model/keys.h"
#include "lib/ipam/addr_filter.h"
#include "lib/ipam/block.h"
#include "lib/ipam/ipam_client.h"
#include "lib/ipam/reserved.h"
#include "lib/std/gofmt/excerpt.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace nerova::ipam {

namespace model = backend::model;

namespace {

namespace log = platform::log;

// GetUtilization builds an entry per selected pool, files each readable block under the first
// entry it overlaps, and then totals the pools. Block figures come from the block itself, while a
// pool's capacity, reserved count and free space outside blocks come from prefix-set arithmetic in
// CountPoolSpace. Totals must wait until the blocks are filed, because the space outside blocks
// depends on them. Pools, reservations and blocks are listed by separate calls, so the report is
// not a snapshot of one instant.
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();

constexpr std::string_view kOrphanedBlocks = "orphaned allocation blocks";

// The test comes before the addition because signed overflow is undefined. b must not be negative,
// or kMaxInt - b would itself overflow.
int64_t SaturatingAdd(int64_t a, int64_t b) { return a > kMaxInt - b ? kMaxInt : a + b; }

// An empty request selects every pool. Otherwise names and CIDRs are compared as exact text, so
// another spelling of the same network does not match.
bool Reported(const api::IPPool& pool, const std::vector<std::string>& requested) {
  return requested.empty() || std::ranges::find(requested, pool.metadata.name) != requested.end() ||
         std::ranges::find(requested, pool.spec.cidr) != requested.end();
}

}  // namespace

namespace internal {

Result<net::Prefix> PrefixFromCIDR(const net::IPNet& cidr) {
  const net::Addr address = net::AddrFromIP(cidr.ip);
  const auto [ones, bits] = cidr.mask.PrefixSize();
  // A 32-bit mask on an IPv6 address fails here as 32 against 128; without the check its length
  // would be applied to the wrong address width.
  if (!address.IsValid() || bits == 0 || bits != address.BitLen()) {
    return Error::New(fmt::format("CIDR {} cannot be represented as a prefix", cidr.String()));
  }
  return net::Prefix(address, ones);
}

net::BigInt NumIPsInPrefix(const net::Prefix& prefix) {
  return net::BigInt::Pow2(static_cast<unsigned>(prefix.GetAddr().BitLen() - prefix.Bits()));
}

net::BigInt NumIPsInSet(const net::IPSet& set) {
  net::BigInt total;
  for (const net::Prefix& prefix : set.Prefixes()) {
    total = total + NumIPsInPrefix(prefix);
  }
  return total;
}

int64_t ClampToInt(const net::BigInt& n) {
  if (n > net::BigInt(kMaxInt)) {
    return kMaxInt;
  }
  if (n.IsNegative()) {
    return 0;  // no count is negative
  }
  // Both range checks must come first: they leave only values from 0 to kMaxInt, for which the
  // conversion has a result and the cast loses nothing.
  return static_cast<int64_t>(*n.ToUint128());
}

net::IPSetBuilder SubtractReservations(const net::Prefix& pool, std::span<const net::IPNet> reserved) {
  net::IPSetBuilder builder;
  builder.AddPrefix(pool);
  for (const net::IPNet& cidr : reserved) {
    Result<net::Prefix> prefix = PrefixFromCIDR(cidr);
    if (!prefix) {
      log::WithField("cidr", cidr.String()).Warn("Ignoring reservation that cannot be represented as a prefix.");
      continue;
    }
    // Removal works on a set, so overlapping reservations take an address out once and one outside
    // the pool changes nothing.
    builder.RemovePrefix(*prefix);
  }
  return builder;
}

Result<PoolSpace> CountPoolSpace(const net::IPNet& pool, std::span<const net::IPNet> reserved,
                                 std::span<const BlockUtilization> blocks) {
  NEROVA_TRY(net::Prefix poolPrefix, PrefixFromCIDR(pool));
  const net::IPSetBuilder withoutReserved = SubtractReservations(poolPrefix, reserved);
  // Blocks are removed from a copy, so that withoutReserved still yields the reserved count
  // unaffected by them.
  net::IPSetBuilder outside = withoutReserved;
  for (const BlockUtilization& block : blocks) {
    if (Result<net::Prefix> prefix = PrefixFromCIDR(block.cidr)) {
      outside.RemovePrefix(*prefix);
    }
  }
  NEROVA_TRY(net::IPSet unreserved, withoutReserved.Build());
  NEROVA_TRY(net::IPSet free, outside.Build());
  const net::BigInt size = NumIPsInPrefix(poolPrefix);
  return PoolSpace{.capacity = ClampToInt(size),
                   .reserved = ClampToInt(size - NumIPsInSet(unreserved)),
                   .freeOutsideBlocks = ClampToInt(NumIPsInSet(free))};
}

}  // namespace internal

Result<std::vector<PoolUtilization>> IPAMClient::GetUtilization(const Context& ctx, const GetUtilizationArgs& args) {
  Result<std::vector<api::IPPool>> pools = pools_->GetAllPools(ctx);
  if (!pools) {
    log::WithField("error", pools.error()).Error("Error getting IP pools");
    return std::move(pools).error();
  }
  std::vector<PoolUtilization> entries;
  for (const api::IPPool& pool : *pools) {
    if (!Reported(pool, args.pools)) {
      continue;
    }
    // Pools reach the engine validated; one that does not parse fails the report rather than
    // having its blocks counted as orphaned.
    NEROVA_TRY(net::ParsedCIDR cidr, net::ParseCIDR(pool.spec.cidr));
    entries.push_back({.name = pool.metadata.name, .cidr = cidr.net});
  }
  const bool withOrphans = args.pools.empty();
  // The catch-all must stay last: the search below takes the first overlap, and the totals loop
  // recognizes it by position. Its IPv4 range never matches an IPv6 block, so those outside every
  // pool are dropped.
  if (withOrphans) {
    entries.push_back({.name = std::string(kOrphanedBlocks), .cidr = net::MustParseCIDR("0.0.0.0/0")});
  }

  NEROVA_TRY(std::vector<net::IPNet> reserved, GetReservedCIDRs(ctx, *reservations_));
  NEROVA_TRY(model::KVPairList listed, client_->List(ctx, model::BlockListOptions{}, ""));
  const CIDRSliceFilter reservations(reserved);
  for (const auto& kv : listed.kvPairs) {
    const auto* stored = kv->value.Get<model::AllocationBlock>();
    if (stored == nullptr) {
      continue;
    }
    log::Debugf("Got block: %v", stdx::gofmt::Excerpt(stored->cidr));
    Result<AllocationBlock> block = AllocationBlock::Wrap(*stored, *clock_);
    if (!block) {
      log::WithField("error", block.error()).Warn("Skipping a block that cannot be read");
      continue;
    }
    // Only selected pools are candidates, so a block under two overlapping pools moves to the
    // second when the request names just that one.
    const auto entry = std::ranges::find_if(
        entries, [&](const PoolUtilization& e) { return e.cidr.IsNetOverlap(block->CIDR()); });
    if (entry == entries.end()) {
      continue;
    }
    log::Debugf("Block CIDR %v belongs to pool %v", block->CIDR(), entry->name);
    const int64_t capacity = block->NumAddresses();
    // Whatever is not in the unallocated list counts as in use, host-reserved addresses included:
    // 4 of those and 2 pod addresses in a /26 give 64 - 58 = 6.
    const int64_t free = stored->unallocated ? static_cast<int64_t>(stored->unallocated->size()) : 0;
    entry->blocks.push_back({.cidr = block->CIDR(),
                             .capacity = capacity,
                             .inUse = capacity - free,
                             .reserved = block->NumReservedAddresses(reservations),
                             .available = block->NumFreeAddresses(reservations)});
  }

  for (PoolUtilization& entry : entries) {
    // Comparing addresses needs entry to be a reference into entries; a copy would never match.
    if (withOrphans && &entry == &entries.back()) {
      continue;  // the orphans' own counts stay 0
    }
    int64_t available = 0;
    for (const BlockUtilization& block : entry.blocks) {
      entry.inUse = SaturatingAdd(entry.inUse, block.inUse);
      available = SaturatingAdd(available, block.available);
    }
    NEROVA_TRY(internal::PoolSpace space, internal::CountPoolSpace(entry.cidr, reserved, entry.blocks));
    entry.capacity = space.capacity;
    entry.reserved = space.reserved;
    // Free addresses inside blocks and outside them are disjoint, so they add up: 58 + 192 = 250
    // for a /24 with one such /26. Either term may already be clamped, hence the saturating sum.
    entry.available = SaturatingAdd(available, space.freeOutsideBlocks);
  }
  return entries;
}

}  // namespace nerova::ipam
