#include "lib/set/iteration.h"

#include "lib/set/adaptive.h"
#include "lib/set/set.h"
#include "lib/set/typed.h"
#include "lib/std/errors/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace nerova::set {
namespace {

using Strings = std::vector<std::string>;

Strings Sorted(Strings items) {
  std::sort(items.begin(), items.end());
  return items;
}

Strings Union(std::vector<Set<std::string>*>& sets) {
  Strings seen;
  IterUnion(sets, [&](const std::string& item) {
    seen.push_back(item);
    return true;
  });
  return seen;
}

// Each item of the union is offered once, whatever the number of sets and the method.
TEST(IterUnion, OffersEachItemOnce) {
  struct Case {
    std::vector<Strings> sets;
    Strings items;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{}}, {}},
      {{{"a", "b", "c"}}, {"a", "b", "c"}},
      {{{"a", "b"}, {"b", "c"}}, {"a", "b", "c"}},
      {{{"a"}, {"a", "b"}, {"b", "c"}, {"c", "a", "d"}}, {"a", "b", "c", "d"}},
      {{{"x"}, {"x"}, {"x"}, {"x"}, {"x"}}, {"x"}},
      {{{"a", "b"}, {"b"}, {}, {"c", "a"}, {"d"}, {"d", "e", "a"}}, {"a", "b", "c", "d", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sets.size());
    std::vector<Typed<std::string>> typed;
    for (const Strings& items : c.sets) {
      typed.push_back(FromArray(items));
    }
    std::vector<Set<std::string>*> sets;
    for (auto& set : typed) {
      sets.push_back(&set);
    }
    EXPECT_EQ(Sorted(Union(sets)), c.items);
  }
}

// Two to four sets are sorted in place, longest first and stable; the longer set is
// offered first.
TEST(IterUnion, SortsTwoToFourSets) {
  Typed<std::string> x = From<std::string>("x");
  Typed<std::string> yz = From<std::string>("y", "z");
  std::vector<Set<std::string>*> sets = {&x, &yz};
  const Strings seen = Union(sets);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], "x") << "y and z come first";
  EXPECT_EQ(sets, (std::vector<Set<std::string>*>{&yz, &x}));

  Typed<std::string> a = From<std::string>("a");
  Typed<std::string> b = From<std::string>("b");
  std::vector<Set<std::string>*> equal = {&a, &b};
  EXPECT_EQ(Union(equal), (Strings{"a", "b"}));
  EXPECT_EQ(equal, (std::vector<Set<std::string>*>{&a, &b}));
}

// Five sets or more are walked in the caller's order and the list is left alone.
TEST(IterUnion, KeepsOrderFromFiveSets) {
  std::vector<Typed<std::string>> typed;
  for (const char* item : {"a", "b", "c", "d", "e"}) {
    typed.push_back(From<std::string>(item));
  }
  typed[4].Add("f");  // the longest set last: not moved to the front
  std::vector<Set<std::string>*> sets;
  for (auto& set : typed) {
    sets.push_back(&set);
  }
  const std::vector<Set<std::string>*> before = sets;
  const Strings seen = Union(sets);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(Strings(seen.begin(), seen.begin() + 4), (Strings{"a", "b", "c", "d"}));
  EXPECT_EQ(sets, before);
}

// A callback that stops at once is called exactly once, for any number of sets.
TEST(IterUnion, StopsAtFalse) {
  for (size_t n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    std::vector<Typed<std::string>> typed;
    for (size_t i = 0; i < n; ++i) {
      typed.push_back(From<std::string>("s" + std::to_string(i), "shared"));
    }
    std::vector<Set<std::string>*> sets;
    for (auto& set : typed) {
      sets.push_back(&set);
    }
    int calls = 0;
    IterUnion(sets, [&](const std::string&) {
      ++calls;
      return false;
    });
    EXPECT_EQ(calls, 1);
  }
}

// The generic form takes Adaptive sets directly.
TEST(IterUnion, AdaptiveSets) {
  std::vector<Adaptive<std::string>> adaptive(6);
  for (size_t i = 0; i < adaptive.size(); ++i) {
    for (size_t j = 0; j <= i * 4; ++j) {
      adaptive[i].Add("item" + std::to_string(j));
    }
  }
  for (size_t n : {2u, 4u, 6u}) {
    SCOPED_TRACE(n);
    std::vector<Adaptive<std::string>*> sets;
    for (size_t i = 0; i < n; ++i) {
      sets.push_back(&adaptive[i]);
    }
    std::map<std::string, int> counts;
    IterUnion(sets, [&](const std::string& item) {
      ++counts[item];
      return true;
    });
    EXPECT_EQ(counts.size(), (n - 1) * 4 + 1);
    for (const auto& [item, count] : counts) {
      EXPECT_EQ(count, 1) << item;
    }
  }
}

struct Differences {
  Strings onlyA;
  Strings onlyB;
};

// The items only one set holds, A's before B's; neither callback runs for equal sets.
TEST(IterDifferences, ReportsEachSide) {
  struct Case {
    Strings a, b, onlyA, onlyB;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, {"b", "a"}, {}, {}},
      {{}, {"x", "y", "z"}, {}, {"x", "y", "z"}},
      {{"a", "b", "c"}, {"b", "d"}, {"a", "c"}, {"d"}},
  };
  for (const Case& c : cases) {
    Typed<std::string> a = FromArray(c.a);
    Adaptive<std::string> b;
    b.AddAll(c.b);
    Differences got;
    IterDifferences(
        a, b,
        [&](const std::string& item) -> Result<void> {
          EXPECT_TRUE(got.onlyB.empty()) << "onlyA runs before onlyB";
          got.onlyA.push_back(item);
          return Ok();
        },
        [&](const std::string& item) -> Result<void> {
          got.onlyB.push_back(item);
          return Ok();
        });
    EXPECT_EQ(Sorted(got.onlyA), c.onlyA);
    EXPECT_EQ(Sorted(got.onlyB), c.onlyB);
  }
}

// IterStop ends only its own walk; IterRemove removes from the set being walked.
TEST(IterDifferences, CallbacksSteerTheirOwnWalk) {
  Typed<std::string> a = From<std::string>("a1", "a2", "a3", "both");
  Typed<std::string> b = From<std::string>("b1", "b2", "both");
  int onlyA = 0;
  Strings onlyB;
  IterDifferences(
      a, b,
      [&](const std::string&) -> Result<void> {
        ++onlyA;
        return IterStop();
      },
      [&](const std::string& item) -> Result<void> {
        onlyB.push_back(item);
        return IterRemove();
      });
  EXPECT_EQ(onlyA, 1);
  EXPECT_EQ(Sorted(onlyB), (Strings{"b1", "b2"})) << "B is walked in full after A stopped";
  EXPECT_EQ(b.Slice(), Strings{"both"}) << "B keeps only the items A also holds";
  EXPECT_EQ(a.Len(), 4u);
}

}  // namespace
}  // namespace nerova::set
