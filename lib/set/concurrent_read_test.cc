// Several tasks reading and walking the same sets at once, as holders do under a shared
// lock: the walk bookkeeping must not corrupt the sets.

#include "lib/set/adaptive.h"
#include "lib/set/iteration.h"
#include "lib/set/set.h"
#include "lib/set/stable_hash_map.h"
#include "lib/set/typed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace nerova::set {
namespace {

Adaptive<std::string> FilledWithLongItems(int n) {
  Adaptive<std::string> set;
  for (int i = 0; i < n; ++i) {
    set.Add("item-" + std::to_string(i) + std::string(20, 'x'));
  }
  return set;
}

// Concurrent read-only walks of Typed and Adaptive sets (both forms) leave every set
// whole and not marked as walked: afterwards a change during a walk still works.
TEST(ConcurrentReads, WalksFromSeveralTasks) {
  const Adaptive<std::string> small = FilledWithLongItems(5);
  const Adaptive<std::string> large = FilledWithLongItems(40);
  const Typed<std::string> typed = FromArray(FilledWithLongItems(40).Slice());
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int round = 0; round < 300; ++round) {
        size_t walked = 0;
        small.All([&](const std::string&) { return ++walked > 0; });
        large.All([&](const std::string&) { return ++walked > 0; });
        typed.All([&](const std::string&) { return ++walked > 0; });
        if (walked != 85 || !large.Equals(typed) || !typed.ContainsAll(small) || small.String().empty()) {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(mismatches.load(), 0);

  // Every pin was released: changes made during walks are still handled as such.
  for (const Adaptive<std::string>* shared : {&small, &large}) {
    Adaptive<std::string> set = *shared;  // a copy walks the shared set once more
    const size_t before = set.Len();
    size_t visited = 0;
    set.Iter([&](const std::string&) -> Result<void> {
      ++visited;
      return IterRemove();
    });
    EXPECT_EQ(visited, before);
    EXPECT_EQ(set.Len(), 0u);
    EXPECT_EQ(shared->Len(), before);
  }
  Typed<std::string> changed = typed.Clone();
  changed.Iter([&](const std::string&) -> Result<void> { return IterRemove(); });
  EXPECT_EQ(changed.Len(), 0u);
  EXPECT_EQ(typed.Len(), 40u);
}

// The same for the bare table: its walk count returns to zero.
TEST(ConcurrentReads, TableWalksFromSeveralTasks) {
  StableHashSet<int> table;
  for (int i = 0; i < 1000; ++i) {
    table.Insert(i);
  }
  const StableHashSet<int>& shared = table;
  std::vector<std::thread> readers;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        int sum = 0;
        shared.ForEach([&](int key) { sum += key; });
        if (sum != 999 * 1000 / 2 || !shared.Contains(round)) {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_FALSE(table.Walking());
  table.Insert(5000);  // rehashes freely again
  EXPECT_TRUE(table.Contains(5000));
}

}  // namespace
}  // namespace nerova::set
