#include "lib/packedmap/interner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::packedmap {
namespace {

// Equal texts share one handle and one stored copy; different texts, the empty one included,
// get their own.
TEST(Interner, EqualTextsShareOneCopy) {
  const Interner pool;
  InternedString a = pool.Intern("allow all");
  InternedString b = pool.Intern(std::string("allow ") + "all");
  InternedString c = pool.Intern("deny all");
  InternedString empty = pool.Intern("");
  EXPECT_TRUE(a == b);
  EXPECT_EQ(&a.Value(), &b.Value()) << "one stored copy";
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == empty);
  EXPECT_EQ(empty.Value(), "");
  EXPECT_EQ(pool.Len(), 3u);
  // Another pool keeps its own copies.
  const Interner other;
  EXPECT_FALSE(other.Intern("allow all") == a);
}

// A string is released with its last handle; interning it again afterwards works, and the pool
// outlives every Interner copy while handles remain.
TEST(Interner, ReleasesWithTheLastHandle) {
  std::optional<InternedString> kept;
  {
    const Interner pool;
    std::optional<InternedString> first = pool.Intern("rules");
    std::optional<InternedString> second = pool.Intern("rules");
    first.reset();
    EXPECT_EQ(pool.Len(), 1u) << "one handle is left";
    second.reset();
    EXPECT_EQ(pool.Len(), 0u);
    InternedString again = pool.Intern("rules");
    EXPECT_EQ(again.Value(), "rules");
    EXPECT_EQ(pool.Len(), 1u);
    kept = pool.Intern("outlives the pool object");
  }
  EXPECT_EQ(kept->Value(), "outlives the pool object");
}

// Threads interning and dropping the same few texts always get the right text, equal handles
// for equal texts, and leave nothing behind.
TEST(Interner, ConcurrentInternAndRelease) {
  const Interner pool;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &failures, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = "rule-" + std::to_string(i % 5);
        InternedString a = pool.Intern(text);
        InternedString b = pool.Intern(text);
        if (a.Value() != text || !(a == b)) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
  }
  EXPECT_EQ(pool.Len(), 0u);
}

}  // namespace
}  // namespace nerova::packedmap
