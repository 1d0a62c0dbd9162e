#include "lib/std/intervals/intervals.h"

#include "lib/std/errors/panic.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace nerova::stdx::intervals {
namespace {

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

template <class T>
Pairs Read(Set<T>& set) {
  Pairs out;
  for (const auto& [min, max] : set.Coalesced()) {
    out.emplace_back(min, max);
  }
  return out;
}

struct CoalesceCase {
  std::string name;
  Pairs added;
  Pairs want;
};

// Each list of added port ranges reads back as the expected merged ranges.
TEST(IntervalSet, CoalescesPortRanges) {
  const CoalesceCase kCases[] = {
      {"empty", {}, {}},
      {"single", {{22, 22}}, {{22, 22}}},
      {"points and overlap", {{80, 80}, {81, 81}, {82, 82}, {81, 85}}, {{80, 85}}},
      {"contained", {{100, 200}, {150, 160}}, {{100, 200}}},
      {"gap of one stays", {{1, 5}, {7, 9}}, {{1, 5}, {7, 9}}},
      {"adjacent merge", {{6, 9}, {1, 5}}, {{1, 9}}},
      {"unsorted input", {{300, 400}, {10, 20}, {21, 30}, {500, 500}}, {{10, 30}, {300, 400}, {500, 500}}},
      {"top twice", {{65535, 65535}, {65535, 65535}}, {{65535, 65535}}},
      {"everything first", {{0, 65535}, {10, 20}}, {{0, 65535}}},
      {"reaches top then more", {{60000, 65535}, {65000, 65100}, {1, 2}}, {{1, 2}, {60000, 65535}}},
      {"zero and top", {{0, 0}, {65535, 65535}}, {{0, 0}, {65535, 65535}}},
      {"same min longer second", {{5, 6}, {5, 10}, {5, 7}}, {{5, 10}}},
  };
  for (const CoalesceCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Set<uint16_t> set;
    for (const auto& [min, max] : c.added) {
      set.Add(static_cast<uint16_t>(min), static_cast<uint16_t>(max));
    }
    EXPECT_EQ(Read(set), c.want);
    EXPECT_EQ(set.NumIntervals(), c.want.size());
  }
}

// Adding after a read re-coalesces: [6, 6] joins [1, 5] and [7, 9] into [1, 9].
TEST(IntervalSet, AddAfterReadMergesAgain) {
  Set<uint16_t> set;
  set.Add(1, 5);
  set.Add(7, 9);
  EXPECT_EQ(set.NumIntervals(), 2u);
  set.Add(6, 6);
  EXPECT_EQ(Read(set), (Pairs{{1, 9}}));
  // A second read with nothing added gives the same answer.
  EXPECT_EQ(Read(set), (Pairs{{1, 9}}));
}

// Leaving the loop after the first pair sees only that pair, and the set is unchanged by it.
TEST(IntervalSet, ConsumerStopsEarly) {
  Set<uint16_t> set;
  set.Add(30, 40);
  set.Add(1, 2);
  set.Add(10, 20);
  Pairs seen;
  for (const auto& [min, max] : set.Coalesced()) {
    seen.emplace_back(min, max);
    break;
  }
  EXPECT_EQ(seen, (Pairs{{1, 2}}));
  EXPECT_EQ(set.NumIntervals(), 3u);
}

// Reversed intervals and negative growth are programming errors with fixed texts.
TEST(IntervalSet, PanicsOnMisuse) {
  Set<uint16_t> set;
  try {
    set.Add(5, 4);
    FAIL() << "Add(5, 4) did not panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Message(), "intervals: invalid interval [5, 4]");
  }
  // uint8_t bounds print as numbers, not characters.
  Set<uint8_t> small;
  try {
    small.Add(65, 64);
    FAIL() << "Add(65, 64) did not panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Message(), "intervals: invalid interval [65, 64]");
  }
  try {
    set.Grow(-1);
    FAIL() << "Grow(-1) did not panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Message(), "cannot be negative");
  }
  // The refused calls left the set empty and usable.
  EXPECT_EQ(set.NumIntervals(), 0u);
  set.Grow(8);
  set.Add(4, 5);
  EXPECT_EQ(Read(set), (Pairs{{4, 5}}));
}

// At the top of a 64-bit range the merge neither overflows nor drops intervals.
TEST(IntervalSet, WideTypeAtItsLimit) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  Set<uint64_t> set;
  set.Add(kMax, kMax);
  set.Add(kMax, kMax);
  set.Add(kMax - 5, kMax - 1);
  set.Add(0, kMax - 7);
  EXPECT_EQ(Read(set), (Pairs{{0, kMax - 7}, {kMax - 5, kMax}}));
}

// Runs of set bits of the model, in ascending order.
Pairs Runs(const std::bitset<65536>& bits) {
  Pairs out;
  uint64_t port = 0;
  while (port < 65536) {
    if (!bits[port]) {
      ++port;
      continue;
    }
    const uint64_t start = port;
    while (port < 65536 && bits[port]) {
      ++port;
    }
    out.emplace_back(start, port - 1);
  }
  return out;
}

// Random adds over ports 0..65535, with reads in between, always match a 65,536-bit model.
TEST(IntervalSet, MatchesBitmapModel) {
  std::mt19937 rng(20261219);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Set<uint16_t> set;
    std::bitset<65536> model;
    const int ops = 1 + static_cast<int>(rng() % 60);
    for (int op = 0; op < ops; ++op) {
      uint32_t min = 0;
      uint32_t max = 0;
      switch (rng() % 5) {
        case 0:  // a single port
          min = max = rng() % 65536;
          break;
        case 1:  // a short range, often adjacent to or overlapping others
          min = rng() % 65536;
          max = std::min<uint32_t>(65535, min + rng() % 8);
          break;
        case 2:  // a long range
          min = rng() % 65536;
          max = std::min<uint32_t>(65535, min + rng() % 20000);
          break;
        case 3:  // near the top of the range
          min = 65535 - rng() % 16;
          max = 65535 - rng() % (65536 - min);
          break;
        default:  // clustered small ports, so ranges touch
          min = rng() % 64;
          max = min + rng() % 3;
          break;
      }
      set.Add(static_cast<uint16_t>(min), static_cast<uint16_t>(max));
      for (uint32_t p = min; p <= max; ++p) {
        model.set(p);
      }
      if (rng() % 4 == 0) {
        set.Grow(static_cast<int64_t>(rng() % 4));
      }
      if (rng() % 3 == 0) {
        const Pairs want = Runs(model);
        ASSERT_EQ(Read(set), want);
        ASSERT_EQ(set.NumIntervals(), want.size());
      }
    }
    ASSERT_EQ(Read(set), Runs(model));
  }
}

}  // namespace
}  // namespace nerova::stdx::intervals
