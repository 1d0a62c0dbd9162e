#include "lib/set/stable_hash_map.h"

#include "lib/std/errors/panic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace nerova::set {
namespace {

// Every key in one probe sequence: exercises collisions, tombstones and full groups.
struct ConstantHash {
  size_t operator()(int) const { return 42; }
};

// A hash that throws away nearly all bits of the key.
struct WeakHash {
  size_t operator()(int key) const { return static_cast<size_t>(key) & 0xff; }
};

std::set<int> Keys(const StableHashSet<int>& set) {
  std::set<int> keys;
  set.ForEach([&](int key) { EXPECT_TRUE(keys.insert(key).second) << "key " << key << " walked twice"; });
  return keys;
}

// Insert, find and erase agree with a std::map through growth, reuse of freed slots
// and rebuilds, for good and for degenerate hashes.
template <class Map>
void CheckAgainstMap(Map& map, int operations, uint32_t seed) {
  std::mt19937 rng(seed);
  std::map<int, int> model;
  for (int op = 0; op < operations; ++op) {
    const int key = static_cast<int>(rng() % 300);
    switch (rng() % 3) {
      case 0: {
        const auto [value, inserted] = map.TryEmplace(key, op);
        const bool modelInserted = model.emplace(key, op).second;
        ASSERT_EQ(inserted, modelInserted) << "key " << key;
        ASSERT_EQ(*value, model[key]);
        break;
      }
      case 1:
        ASSERT_EQ(map.Erase(key), model.erase(key) == 1) << "key " << key;
        break;
      default: {
        const int* found = map.Find(key);
        ASSERT_EQ(found != nullptr, model.count(key) == 1) << "key " << key;
        if (found != nullptr) {
          ASSERT_EQ(*found, model[key]);
        }
      }
    }
    ASSERT_EQ(map.Size(), model.size());
  }
  std::map<int, int> walked;
  map.ForEach([&](const int& key, int& value) { walked.emplace(key, value); });
  EXPECT_EQ(walked, model);
}

// The table behaves as a map outside walks, whatever the quality of the hash.
TEST(StableHashMap, AgreesWithAMapOutsideWalks) {
  StableHashMap<int, int> good;
  CheckAgainstMap(good, 20000, 1);
  StableHashMap<int, int, WeakHash> weak;
  CheckAgainstMap(weak, 20000, 2);
  StableHashMap<int, int, ConstantHash> constant;
  CheckAgainstMap(constant, 3000, 3);
}

// Small tables take 1, 2 and 4 slots, then grow by doubling at a load of 7/8.
TEST(StableHashMap, CapacityFollowsTheLoad) {
  const std::vector<std::pair<int, size_t>> cases = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8},
                                                     {7, 8}, {8, 16}, {14, 16}, {15, 32}, {1000, 2048}};
  for (const auto& [items, capacity] : cases) {
    SCOPED_TRACE(items);
    StableHashSet<int> set;
    for (int i = 0; i < items; ++i) {
      set.Insert(i);
    }
    EXPECT_EQ(set.Capacity(), capacity);
  }
  StableHashSet<int> cleared;
  cleared.Insert(1);
  cleared.Clear();
  EXPECT_EQ(cleared.Capacity(), 0u) << "Clear outside a walk releases the storage";
}

// Erasing the current entry and others, and inserting many entries (forcing the
// overflow path), during a walk: entries present throughout are visited once, erased
// ones are not visited once erased, and the table is whole afterwards.
TEST(StableHashMap, WalkSurvivesEveryChange) {
  for (uint32_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    StableHashSet<int> set;
    std::set<int> model;
    const int initial = static_cast<int>(rng() % 200);
    for (int i = 0; i < initial; ++i) {
      set.Insert(i);
      model.insert(i);
    }
    const std::set<int> atStart = model;
    std::set<int> erasedBeforeVisit;
    std::set<int> visited;
    int next = 1000;
    set.ForEach([&](int key) {
      EXPECT_TRUE(visited.insert(key).second) << "visited twice: " << key;
      EXPECT_EQ(erasedBeforeVisit.count(key), 0u) << "visited after being erased: " << key;
      EXPECT_TRUE(model.count(key)) << "visited a key not in the set: " << key;
      for (int change = static_cast<int>(rng() % 4); change > 0; --change) {
        switch (rng() % 4) {
          case 0:  // erase the current entry; the key stays readable
            set.Erase(key);
            model.erase(key);
            EXPECT_GE(key, 0);
            break;
          case 1: {  // erase some other entry
            const int other = static_cast<int>(rng() % 200);
            if (set.Erase(other)) {
              model.erase(other);
              if (!visited.count(other)) {
                erasedBeforeVisit.insert(other);
              }
            }
            break;
          }
          default:  // insert new keys, enough to overflow the table
            for (int k = 0; k < 8 && next < 4000; ++k) {
              set.Insert(next);
              model.insert(next);
              ++next;
            }
        }
        EXPECT_EQ(set.Size(), model.size());
      }
      return true;
    });
    for (int key : atStart) {
      if (!erasedBeforeVisit.count(key)) {
        EXPECT_TRUE(visited.count(key)) << "key present at the start was not visited: " << key;
      }
    }
    EXPECT_FALSE(set.Walking());
    EXPECT_EQ(Keys(set), model);
    for (int key : model) {
      EXPECT_TRUE(set.Contains(key));
    }
  }
}

// The key handed to a callback stays readable after the callback erases it (and after
// erasing entries visited earlier), until the walk ends.
TEST(StableHashMap, ErasedKeysStayReadableDuringTheWalk) {
  StableHashSet<std::string> set;
  for (int i = 0; i < 30; ++i) {
    set.Insert(std::string(40, static_cast<char>('a' + i % 26)) + std::to_string(i));  // heap-held text
  }
  std::vector<const std::string*> visited;
  set.ForEach([&](const std::string& key) {
    const std::string copy = key;
    set.Erase(key);
    EXPECT_EQ(key, copy) << "the erased key must not be destroyed during the walk";
    visited.push_back(&key);
    for (const std::string* earlier : visited) {
      EXPECT_GE(earlier->size(), 40u);  // reads the text of every key erased so far
      EXPECT_EQ((*earlier)[0], (*earlier)[39]);
    }
    return true;
  });
  EXPECT_EQ(set.Size(), 0u);
}

// A nested walk sees exactly the entries present when it runs; Clear inside a walk ends
// every later visit, and the table can be refilled at once.
TEST(StableHashMap, NestedWalksAndClear) {
  StableHashSet<int> set;
  for (int i = 0; i < 50; ++i) {
    set.Insert(i);
  }
  int outerVisits = 0;
  set.ForEach([&](int key) {
    ++outerVisits;
    if (key == -1) {
      return true;
    }
    set.Erase(key);
    std::set<int> inner = Keys(set);
    EXPECT_EQ(inner.size(), set.Size());
    EXPECT_FALSE(inner.count(key));
    if (outerVisits == 10) {
      set.Clear();
      set.Insert(-1);
    }
    return true;
  });
  EXPECT_LE(outerVisits, 11) << "after Clear only the re-inserted key may be visited";
  EXPECT_EQ(Keys(set), std::set<int>{-1});
}

// A walk ended by an exception finishes its bookkeeping: the table is usable and whole.
TEST(StableHashMap, WalkEndedByPanicLeavesTableUsable) {
  StableHashSet<std::string> set;
  for (int i = 0; i < 20; ++i) {
    set.Insert(std::to_string(i));
  }
  EXPECT_THROW(set.ForEach([&](const std::string& key) {
    set.Erase(key);
    for (int i = 100; i < 140; ++i) {
      set.Insert(std::to_string(i));
    }
    throw Panic("callback failed");
    return true;
  }),
               Panic);
  EXPECT_FALSE(set.Walking());
  EXPECT_EQ(set.Size(), 59u);
  size_t walked = 0;
  set.ForEach([&](const std::string&) { ++walked; });
  EXPECT_EQ(walked, 59u);
  EXPECT_TRUE(set.Insert("new"));
  EXPECT_TRUE(set.Contains("139"));
}

// Copies are deep and independent; a moved-from table is empty and reusable.
TEST(StableHashMap, CopyAndMove) {
  StableHashMap<std::string, std::vector<int>> map;
  map.TryEmplace("a", std::vector<int>{1});
  map.TryEmplace("b", std::vector<int>{2, 3});
  StableHashMap<std::string, std::vector<int>> copy = map;
  copy.Find("a")->push_back(9);
  copy.Erase("b");
  EXPECT_EQ(*map.Find("a"), std::vector<int>{1});
  EXPECT_TRUE(map.Contains("b"));
  StableHashMap<std::string, std::vector<int>> moved = std::move(map);
  EXPECT_EQ(moved.Size(), 2u);
  EXPECT_EQ(map.Size(), 0u);  // NOLINT: the moved-from table is valid and empty
  map.TryEmplace("c");
  EXPECT_TRUE(map.Contains("c"));
  copy = moved;
  EXPECT_EQ(copy.Size(), 2u);
}

}  // namespace
}  // namespace nerova::set
