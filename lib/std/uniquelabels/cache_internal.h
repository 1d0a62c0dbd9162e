#pragma once
// lib/std/uniquelabels/cache_internal.h: hooks into the recent-map cache behind Make, for tests
// that must know or force which slot a label set lands in. Only lib/std/uniquelabels and its
// tests may name these.

#include "lib/std/uniquelabels/map.h"

#include <cstddef>
#include <cstdint>

namespace nerova::stdx::uniquelabels::internal {

/// The number of slots; a set's slot is its hash modulo this.
inline constexpr size_t kRecentMapSlots = 128;

/// Replaces the cache's seed and empties every slot. seed must not be 0 (a Panic otherwise).
void ResetRecentMapCacheForTest(uint64_t seed);

/// The hash Make computes for labels under the current seed.
uint64_t LabelsHashForTest(const StringMap& labels);

}  // namespace nerova::stdx::uniquelabels::internal
