#include "lib/set/adaptive.h"

#include "lib/set/allocation_log_testing.h"
#include "lib/set/set.h"
#include "lib/set/set_testing.h"
#include "lib/set/typed.h"
#include "lib/std/errors/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace nerova::set {
namespace {

using test_support::AllocationLog;

std::vector<std::string> Letters(int n) {
  std::vector<std::string> letters;
  for (int i = 0; i < n; ++i) {
    letters.push_back(std::string(1, static_cast<char>('a' + i)));
  }
  return letters;
}

Adaptive<std::string> Filled(int n) {
  Adaptive<std::string> set;
  for (const std::string& item : Letters(n)) {
    set.Add(item);
  }
  return set;
}

using settesting::Sorted;

// A zero record is an empty set of two words.
TEST(Adaptive, ZeroRecordIsEmpty) {
  static_assert(sizeof(Adaptive<std::string>) == 16);
  Adaptive<std::string> set;
  EXPECT_EQ(set.SizeFieldForTest(), 0);
  EXPECT_EQ(set.Len(), 0u);
  EXPECT_TRUE(set.Slice().empty());
  EXPECT_EQ(set.String(), "set.Set{}");
  EXPECT_FALSE(set.Contains("a"));
  set.Discard("a");
  EXPECT_EQ(set.Len(), 0u);
}

// The array grows through the capacity table: one allocation of the table's capacity
// exactly when the capacity changes, none otherwise; the 17th item moves to a map.
TEST(Adaptive, CapacityTableOnAdd) {
  const std::vector<int64_t> capacityAfterAdd = {1, 2, 4, 4, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16};
  Adaptive<int64_t> set;
  AllocationLog log;
  int64_t capacity = 0;
  for (int64_t n = 1; n <= 16; ++n) {
    SCOPED_TRACE(n);
    log.Take();  // drop the trace's own allocations
    set.Add(n);
    const std::vector<size_t> allocations = log.Take();
    const int64_t expected = capacityAfterAdd[static_cast<size_t>(n - 1)];
    if (expected == capacity) {
      EXPECT_TRUE(allocations.empty()) << "no reallocation while the capacity stays";
    } else {
      ASSERT_EQ(allocations.size(), 1u);
      EXPECT_EQ(allocations[0], static_cast<size_t>(expected) * sizeof(int64_t));
    }
    capacity = expected;
    EXPECT_EQ(set.SizeFieldForTest(), n);
    EXPECT_EQ(Adaptive<int64_t>::CapacityForSize(n), expected);
    set.Add(n);  // present already: nothing changes
    EXPECT_TRUE(log.Take().empty());
    EXPECT_EQ(set.SizeFieldForTest(), n);
  }
  set.Add(17);
  EXPECT_EQ(set.SizeFieldForTest(), Adaptive<int64_t>::kSizeStoredInMap);
  EXPECT_EQ(set.Len(), 17u);
  for (int64_t n = 1; n <= 17; ++n) {
    EXPECT_TRUE(set.Contains(n)) << n;
  }
}

// Removals shrink the array exactly when the table's capacity drops (from 9, 5, 3 and
// 2 items), and the map form returns to an array at 16 items.
TEST(Adaptive, CapacityTableOnDiscard) {
  Adaptive<int64_t> set;
  for (int64_t n = 1; n <= 17; ++n) {
    set.Add(n);
  }
  AllocationLog log;
  set.Discard(100);  // absent: stays a map
  EXPECT_EQ(set.SizeFieldForTest(), Adaptive<int64_t>::kSizeStoredInMap);
  set.Discard(17);
  EXPECT_EQ(set.SizeFieldForTest(), 16);
  std::vector<size_t> allocations = log.Take();
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0], 16 * sizeof(int64_t));
  for (int64_t n = 16; n >= 2; --n) {
    SCOPED_TRACE(n);
    log.Take();
    set.Discard(n);
    allocations = log.Take();
    const int64_t before = Adaptive<int64_t>::CapacityForSize(n);
    const int64_t after = Adaptive<int64_t>::CapacityForSize(n - 1);
    if (after < before) {
      ASSERT_EQ(allocations.size(), 1u);
      EXPECT_EQ(allocations[0], static_cast<size_t>(after) * sizeof(int64_t));
    } else {
      EXPECT_TRUE(allocations.empty());
    }
    EXPECT_EQ(set.SizeFieldForTest(), n - 1);
  }
  set.Discard(1);
  EXPECT_EQ(set.SizeFieldForTest(), 0);
  EXPECT_TRUE(log.Take().empty());
}

// The order table: where a removal keeps its capacity the last item fills the hole;
// where the array shrinks the remaining items keep their order.
TEST(Adaptive, OrderAfterDiscard) {
  struct Case {
    int filled;
    std::string discard;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {6, "b", {"a", "f", "c", "d", "e"}},
      {5, "b", {"a", "c", "d", "e"}},
      {6, "f", {"a", "b", "c", "d", "e"}},
      {9, "a", {"b", "c", "d", "e", "f", "g", "h", "i"}},
      {3, "a", {"b", "c"}},
      {2, "a", {"b"}},
      {4, "a", {"d", "b", "c"}},
      {16, "c", {"a", "b", "p", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filled);
    SCOPED_TRACE(c.discard);
    Adaptive<std::string> set = Filled(c.filled);
    EXPECT_EQ(set.Slice(), Letters(c.filled)) << "new items go to the end";
    set.Discard(c.discard);
    EXPECT_EQ(set.Slice(), c.order);
  }
}

// Form changes: 16 items stay an array, the 17th converts, back at 16; no hysteresis;
// Clear from the map form gives a zero record that refills from empty.
TEST(Adaptive, FormChanges) {
  Adaptive<std::string> set = Filled(16);
  EXPECT_EQ(set.SizeFieldForTest(), 16);
  set.Add("a");
  EXPECT_EQ(set.SizeFieldForTest(), 16);
  for (int round = 0; round < 3; ++round) {
    set.Add("q");
    EXPECT_EQ(set.SizeFieldForTest(), Adaptive<std::string>::kSizeStoredInMap);
    EXPECT_EQ(set.Len(), 17u);
    set.Discard("q");
    EXPECT_EQ(set.SizeFieldForTest(), 16);
  }
  EXPECT_EQ(Sorted(set.Slice()), Letters(16));
  set.Add("q");
  set.Clear();
  EXPECT_EQ(set.SizeFieldForTest(), 0);
  EXPECT_EQ(set.Len(), 0u);
  set.Add("z");
  EXPECT_EQ(set.Slice(), std::vector<std::string>{"z"});
}

// Iter sentinels in both forms: IterRemove empties the set, IterStop visits exactly one
// item, and any other error is ignored.
TEST(Adaptive, IterSentinels) {
  for (int size : {1, 5, 16, 17, 40}) {
    SCOPED_TRACE(size);
    Adaptive<std::string> set = Filled(size);
    int calls = 0;
    set.Iter([&](const std::string&) -> Result<void> {
      ++calls;
      return IterStop();
    });
    EXPECT_EQ(calls, 1);
    calls = 0;
    set.Iter([&](const std::string&) -> Result<void> {
      ++calls;
      return Error::New("stop iteration");  // not the sentinel
    });
    EXPECT_EQ(calls, size);
    EXPECT_EQ(set.Len(), static_cast<size_t>(size));
    set.Iter([&](const std::string&) -> Result<void> { return IterRemove(); });
    EXPECT_EQ(set.Len(), 0u);
    EXPECT_EQ(set.SizeFieldForTest(), 0);
  }
}

// An array-form walk runs over the items as they were when it started, whatever the
// callback changes (removals, additions, a conversion to the map form, Clear).
TEST(Adaptive, ArrayWalkIsASnapshot) {
  Adaptive<std::string> set = Filled(6);
  const std::vector<std::string> atStart = set.Slice();
  std::vector<std::string> visited;
  set.All([&](const std::string& item) {
    visited.push_back(item);
    if (item == "a") {
      set.Discard("b");  // would move "f" into b's slot in place
      set.Discard("e");
    }
    if (item == "c") {
      for (const std::string& added : Letters(20)) {
        set.Add(added + "2");
      }
    }
    if (item == "d") {
      set.Clear();
      set.Add("x");
    }
    return true;
  });
  EXPECT_EQ(visited, atStart);
  EXPECT_EQ(set.Slice(), std::vector<std::string>{"x"});

  // Nested walks over the same array, with removals in the inner one.
  Adaptive<std::string> nested = Filled(4);
  int outer = 0;
  nested.Iter([&](const std::string& item) -> Result<void> {
    ++outer;
    std::vector<std::string> inner;
    nested.Iter([&](const std::string& innerItem) -> Result<void> {
      inner.push_back(innerItem);
      return innerItem == item ? IterRemove() : Ok();
    });
    EXPECT_FALSE(nested.Contains(item));
    return Ok();
  });
  EXPECT_EQ(outer, 4) << "the outer walk keeps its snapshot";
  EXPECT_EQ(nested.Len(), 0u);
}

// A map-form walk runs over the live map; when removals bring the set back to the
// array form it goes on over the old map, which then no longer changes.
TEST(Adaptive, MapWalkAcrossConversion) {
  Adaptive<std::string> set = Filled(18);
  std::set<std::string> visited;
  std::set<std::string> removedBeforeConversion;
  bool converted = false;
  set.All([&](const std::string& item) {
    EXPECT_TRUE(visited.insert(item).second) << item;
    EXPECT_FALSE(removedBeforeConversion.count(item)) << item;
    if (!converted) {
      // Remove two unvisited items: the second brings the set to 16.
      for (const std::string& candidate : Letters(18)) {
        if (!visited.count(candidate) && set.Contains(candidate)) {
          set.Discard(candidate);  // removed from the live map, so never visited
          removedBeforeConversion.insert(candidate);
          if (set.SizeFieldForTest() != Adaptive<std::string>::kSizeStoredInMap) {
            converted = true;
            break;
          }
        }
      }
    } else {
      set.Discard(item);  // changes the array, not the map being walked
    }
    return true;
  });
  EXPECT_TRUE(converted);
  // Everything but the two removals from the live map was visited: later removals
  // changed the array, not the walked map.
  EXPECT_EQ(removedBeforeConversion.size(), 2u);
  EXPECT_EQ(visited.size(), 16u);
  EXPECT_LT(set.Len(), 16u);
}

// Equals and ContainsAll across implementations; Copy is deep and keeps array order.
TEST(Adaptive, CompareAndCopy) {
  Adaptive<std::string> small = Filled(3);
  EXPECT_TRUE(small.Equals(From<std::string>("c", "b", "a")));
  EXPECT_FALSE(small.Equals(From<std::string>("a", "b", "d")));
  EXPECT_TRUE(Adaptive<std::string>().Equals(New<std::string>()));
  EXPECT_FALSE(small.ContainsAll(Filled(4)));
  EXPECT_TRUE(Filled(20).ContainsAll(small));
  EXPECT_TRUE(small.ContainsAll(small));

  for (int size : {3, 17, 30}) {
    SCOPED_TRACE(size);
    Adaptive<std::string> original = Filled(size);
    Adaptive<std::string> copy = original.Copy();
    copy.Add("zz");
    copy.Discard("a");
    EXPECT_TRUE(original.Contains("a"));
    EXPECT_FALSE(original.Contains("zz"));
    EXPECT_EQ(original.Len(), static_cast<size_t>(size));
  }
  EXPECT_EQ(Filled(5).Copy().Slice(), Letters(5));

  AdaptiveSet<std::string> boxed(Filled(2));
  SetPtr<std::string> boxedCopy = boxed.Copy();
  boxedCopy->Add("c");
  EXPECT_EQ(boxed.Len(), 2u);
  EXPECT_TRUE(boxedCopy->Equals(small));
  EXPECT_EQ(boxed.String(), "set.Set{a,b}");
}

// Randomized against a std::set, with changes during walks. Array-form walks visit
// their snapshot exactly; map-form walks visit each item present throughout once and
// no item removed before being reached (until a conversion freezes the walked map).
TEST(Adaptive, ModelWithChangesDuringWalks) {
  for (uint32_t seed = 0; seed < 150; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Adaptive<std::string> set;
    std::set<std::string> model;
    const int range = 10 + static_cast<int>(seed % 4) * 10;  // sizes around 16 and beyond
    auto randomItem = [&] { return "i" + std::to_string(rng() % static_cast<uint32_t>(range)); };
    for (int step = 0; step < 150; ++step) {
      const uint32_t op = rng() % 10;
      if (op < 4) {
        const std::string item = randomItem();
        set.Add(item);
        model.insert(item);
      } else if (op < 6) {
        const std::string item = randomItem();
        set.Discard(item);
        model.erase(item);
      } else if (op == 6 && rng() % 10 == 0) {
        set.Clear();
        model.clear();
      } else {
        const bool mapForm = set.SizeFieldForTest() == Adaptive<std::string>::kSizeStoredInMap;
        const std::vector<std::string> snapshot = set.Slice();
        const std::set<std::string> atStart = model;
        std::set<std::string> visited;
        std::set<std::string> removedUnvisited;  // removed while the walked map was live
        std::set<std::string> added;             // absent, then added during the walk
        std::vector<std::string> order;
        bool frozen = false;  // the set left the walked map
        auto noteConversion = [&] {
          if (mapForm && set.SizeFieldForTest() != Adaptive<std::string>::kSizeStoredInMap) {
            frozen = true;
          }
        };
        set.Iter([&](const std::string& item) -> Result<void> {
          noteConversion();
          if (mapForm) {
            EXPECT_TRUE(visited.insert(item).second) << "visited twice: " << item;
            EXPECT_FALSE(removedUnvisited.count(item)) << "visited after removal: " << item;
            EXPECT_TRUE(atStart.count(item) || added.count(item)) << "never in the set: " << item;
          }
          order.push_back(item);
          const uint32_t action = rng() % 8;
          if (action == 0) {
            const std::string other = randomItem();
            if (model.erase(other) == 1 && !frozen && !visited.count(other)) {
              removedUnvisited.insert(other);
            }
            set.Discard(other);
          } else if (action == 1) {
            const std::string other = randomItem();
            if (!model.count(other) && !frozen) {
              added.insert(other);  // may be visited (again)
              visited.erase(other);
              removedUnvisited.erase(other);
            }
            set.Add(other);
            model.insert(other);
          } else if (action == 2 || action == 3) {
            model.erase(item);
            noteConversion();
            return IterRemove();
          }
          noteConversion();
          return Ok();
        });
        if (mapForm) {
          for (const std::string& item : atStart) {
            if (!removedUnvisited.count(item) && !added.count(item)) {
              EXPECT_TRUE(visited.count(item)) << "present throughout but not visited: " << item;
            }
          }
        } else {
          EXPECT_EQ(order, snapshot) << "array-form walks visit their snapshot in order";
        }
      }
      ASSERT_EQ(set.Len(), model.size());
      ASSERT_EQ(set.SizeFieldForTest() == Adaptive<std::string>::kSizeStoredInMap, model.size() > 16);
    }
    EXPECT_EQ(Sorted(set.Slice()), std::vector<std::string>(model.begin(), model.end()));
  }
}

}  // namespace
}  // namespace nerova::set
