// The process-wide source: repeatable after a seed, within its bound, refusing a bound that
// is not positive, and whole draws when several threads share it.

#include "lib/std/rand/rand.h"

#include "lib/std/errors/panic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace nerova::stdx::rand {
namespace {

std::vector<int64_t> Draws(int count, int64_t n) {
  std::vector<int64_t> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(Int63n(n));
  }
  return out;
}

// The same seed gives the same draws; another seed gives others.
TEST(Rand, SeedRepeatsTheSequence) {
  Seed(7);
  const std::vector<int64_t> first = Draws(100, 1'000'000);
  Seed(7);
  EXPECT_EQ(Draws(100, 1'000'000), first);
  Seed(8);
  EXPECT_NE(Draws(100, 1'000'000), first);
}

// Every draw lies in [0, n), for the smallest and the largest bound, and a small bound's
// draws reach every value.
TEST(Rand, DrawsStayBelowTheBound) {
  Seed(1);
  for (const int64_t n : {int64_t{1}, int64_t{2}, int64_t{10}, int64_t{10'000'000}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(n);
    for (const int64_t v : Draws(1000, n)) {
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
    }
  }
  const std::vector<int64_t> small = Draws(1000, 10);
  EXPECT_EQ(std::set<int64_t>(small.begin(), small.end()).size(), 10u);
}

// A bound of zero or less is a programming error.
TEST(Rand, BoundMustBePositive) {
  for (const int64_t n : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(n);
    try {
      Int63n(n);
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(p.Message(), "invalid argument to Int63n");
    }
  }
}

// Four threads drawing at once after a seed get, between them, exactly the draws one thread
// gets after the same seed: no draw is torn or repeated (run under the thread sanitizer).
TEST(Rand, ConcurrentDrawsAreWhole) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  constexpr int64_t kBound = int64_t{1} << 40;
  Seed(99);
  std::vector<int64_t> alone = Draws(kThreads * kEach, kBound);
  Seed(99);
  std::vector<std::vector<int64_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&got, t] { got[static_cast<size_t>(t)] = Draws(kEach, kBound); });
    }
  }
  std::vector<int64_t> together;
  for (const auto& part : got) {
    together.insert(together.end(), part.begin(), part.end());
  }
  std::sort(alone.begin(), alone.end());
  std::sort(together.begin(), together.end());
  EXPECT_EQ(together, alone);
}

}  // namespace
}  // namespace nerova::stdx::rand
