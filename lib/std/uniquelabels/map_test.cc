#include "lib/std/uniquelabels/map.h"

#include "lib/std/errors/panic.h"
#include "lib/std/uniquelabels/cache_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::stdx::uniquelabels {
namespace {

using uniquestr::Handle;

// A Map made through JSON, so it is never the cache's copy.
Map Fresh(const StringMap& labels) {
  Map out;
  EXPECT_TRUE(out.UnmarshalJSON(Make(labels).MarshalJSON()));
  return out;
}

// Nil and empty: told apart by IsNil, EquivalentTo and the original map, not by Equals, Len or
// String; every empty result is the one process-wide empty Map.
TEST(Map, NilAndEmpty) {
  const Map nil = Make(std::nullopt);
  const Map empty = Make(StringMap{});
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(empty.IsNil());
  EXPECT_TRUE(Map().IsNil());
  EXPECT_EQ(nil.Len(), 0u);
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_TRUE(nil.Equals(empty));
  EXPECT_TRUE(empty.Equals(nil));
  EXPECT_FALSE(nil.EquivalentTo(StringMap{}));
  EXPECT_TRUE(nil.EquivalentTo(std::optional<StringMap>()));
  EXPECT_TRUE(empty.EquivalentTo(StringMap{}));
  EXPECT_FALSE(empty.EquivalentTo(std::optional<StringMap>()));
  EXPECT_EQ(nil.String(), "map[]");
  EXPECT_EQ(empty.String(), "map[]");
  EXPECT_FALSE(nil.RecomputeOriginalMap().has_value());
  EXPECT_EQ(empty.RecomputeOriginalMap(), StringMap{});
  EXPECT_FALSE(nil.GetString("a").has_value());
  EXPECT_FALSE(nil.GetHandle(uniquestr::Make("a")).has_value());

  Map read;
  ASSERT_TRUE(read.UnmarshalJSON("{}"));
  EXPECT_TRUE(empty.SameAs(Make(std::optional<StringMap>(StringMap{}))));
  EXPECT_TRUE(empty.SameAs(read));
}

// The readers: look-ups by text and handle, the sorted text form, iteration with early stop,
// and the original map.
TEST(Map, Readers) {
  const StringMap original = {{"tier", "front"}, {"app", "web"}, {"zone", ""}, {"b", "2"}};
  const Map labels = Make(original);
  EXPECT_EQ(labels.Len(), 4u);
  EXPECT_EQ(labels.GetString("app"), "web");
  EXPECT_EQ(labels.GetString("zone"), "");
  EXPECT_TRUE(labels.EquivalentTo(original));
  EXPECT_EQ(labels.String(), "map[app:web b:2 tier:front zone:]");
  EXPECT_EQ(labels.RecomputeOriginalMap(), original);
  ASSERT_TRUE(labels.GetHandle(uniquestr::Make("tier")).has_value());
  EXPECT_TRUE(*labels.GetHandle(uniquestr::Make("tier")) == uniquestr::Make("front"));
  EXPECT_FALSE(labels.GetHandle(uniquestr::Make("web")).has_value());

  // A missing name gives nothing, and looking it up interns nothing.
  const size_t entries = uniquestr::GetStats().entries;
  EXPECT_EQ(labels.GetString("no-such-label-name-anywhere"), std::nullopt);
  EXPECT_EQ(uniquestr::GetStats().entries, entries);
  EXPECT_EQ(labels.GetString("front"), std::nullopt) << "values are not names";

  StringMap seen;
  labels.AllStrings([&](std::string_view name, std::string_view value) {
    seen.emplace(name, value);
    return true;
  });
  EXPECT_EQ(seen, original);
  int calls = 0;
  labels.AllHandles([&](Handle, Handle) { return ++calls < 2; });
  EXPECT_EQ(calls, 2) << "iteration stops when the consumer returns false";

  // Copies share the set; a moved-from Map is nil and safe to read.
  Map copy = labels;
  EXPECT_TRUE(copy.SameAs(labels));
  Map moved = std::move(copy);
  EXPECT_TRUE(moved.SameAs(labels));
  EXPECT_TRUE(copy.IsNil());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(copy.Len(), 0u);
  copy.AllHandles([](Handle, Handle) {
    ADD_FAILURE() << "a nil Map has no pairs";
    return true;
  });
}

// Look-ups, comparison and intersection hold for small maps (scanned) and large ones
// (searched), with missing names before, between and after the present ones.
TEST(Map, SmallAndLargeMaps) {
  for (const int size : {1, 16, 17, 40}) {
    SCOPED_TRACE(size);
    StringMap original;
    for (int i = 0; i < size; ++i) {
      original.emplace("label-" + std::to_string(i * 2 + 10), "value-" + std::to_string(i));
    }
    const Map labels = Make(original);
    for (const auto& [name, value] : original) {
      ASSERT_EQ(labels.GetString(name), value);
      const auto handle = labels.GetHandle(uniquestr::Make(name));
      ASSERT_TRUE(handle.has_value()) << name;
      EXPECT_EQ(handle->Value(), value);
    }
    for (const std::string missing : {"label-0", "label-11", "label-99", "m", ""}) {
      EXPECT_FALSE(labels.GetString(missing).has_value()) << missing;
      EXPECT_FALSE(labels.GetHandle(uniquestr::Make(missing)).has_value()) << missing;
    }
    EXPECT_TRUE(labels.Equals(Fresh(original)));
    StringMap fewer = original;
    fewer.erase(fewer.begin());
    fewer.emplace("extra", "x");
    StringMap shared = original;
    shared.erase(shared.begin());
    EXPECT_FALSE(labels.Equals(Make(fewer)));
    EXPECT_TRUE(IntersectAndFilter(labels, Make(fewer)).EquivalentTo(shared));
  }
}

struct CompareCase {
  const char* name;
  StringMap a;
  StringMap b;
  bool equal;
};

// Equals and EquivalentTo agree on contents, whether or not the Maps are shared.
TEST(Map, EqualsAndEquivalentTo) {
  const CompareCase cases[] = {
      {"same", {{"a", "1"}, {"b", "2"}}, {{"b", "2"}, {"a", "1"}}, true},
      {"other value", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "3"}}, false},
      {"other name", {{"a", "1"}}, {{"c", "1"}}, false},
      {"value swapped with name", {{"a", "b"}}, {{"b", "a"}}, false},
      {"subset", {{"a", "1"}}, {{"a", "1"}, {"b", "2"}}, false},
      {"empty and not", {}, {{"a", "1"}}, false},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Map a = Fresh(c.a);
    const Map b = Fresh(c.b);
    EXPECT_EQ(a.Equals(b), c.equal);
    EXPECT_EQ(b.Equals(a), c.equal);
    EXPECT_EQ(a.EquivalentTo(c.b), c.equal);
    EXPECT_EQ(b.EquivalentTo(c.a), c.equal);
    EXPECT_TRUE(a.EquivalentTo(c.a));
  }
}

// A few label sets, and others that fall into the first one's cache slot.
class RecentCache : public ::testing::Test {
 protected:
  void SetUp() override { internal::ResetRecentMapCacheForTest(0x5eed5eed12345678u); }
  void TearDown() override { internal::ResetRecentMapCacheForTest(0x0ddba11cafef00du); }

  static size_t Slot(const StringMap& labels) {
    return internal::LabelsHashForTest(labels) % internal::kRecentMapSlots;
  }
  // A set other than labels whose slot is (or, when same is false, is not) labels' slot.
  static StringMap Neighbour(const StringMap& labels, bool same) {
    for (int i = 0;; ++i) {
      StringMap candidate = {{"app", "candidate-" + std::to_string(i)}};
      if (candidate != labels && (Slot(candidate) == Slot(labels)) == same) {
        return candidate;
      }
    }
  }

  const StringMap a_ = {{"app", "web"}, {"tier", "front"}};
};

// The same set made twice in a row is the same Map; a set in another slot in between does not
// disturb it.
TEST_F(RecentCache, RepeatedSetIsShared) {
  const Map first = Make(a_);
  const Map second = Make(StringMap(a_));
  EXPECT_TRUE(second.SameAs(first));
  const Map other = Make(Neighbour(a_, /*same=*/false));
  EXPECT_FALSE(other.SameAs(first));
  EXPECT_TRUE(Make(a_).SameAs(first));
}

// A different set taking the slot in between pushes the Map out: the next Make builds a new,
// equal one, which is then cached in its turn.
TEST_F(RecentCache, SameSlotSetEvicts) {
  const StringMap b = Neighbour(a_, /*same=*/true);
  const Map first = Make(a_);
  const Map intruder = Make(b);
  EXPECT_TRUE(intruder.EquivalentTo(b));
  const Map third = Make(a_);
  EXPECT_FALSE(third.SameAs(first));
  EXPECT_TRUE(third.Equals(first));
  EXPECT_TRUE(Make(a_).SameAs(third));
}

// The seed decides the slots: some set changes slot with the seed; a zero seed is refused.
TEST_F(RecentCache, SeedDecidesSlot) {
  std::vector<size_t> before;
  for (int i = 0; i < 16; ++i) {
    before.push_back(Slot({{"k", std::to_string(i)}}));
  }
  internal::ResetRecentMapCacheForTest(42);
  int moved = 0;
  for (int i = 0; i < 16; ++i) {
    moved += Slot({{"k", std::to_string(i)}}) != before[i] ? 1 : 0;
  }
  EXPECT_GT(moved, 0);
  EXPECT_THROW(internal::ResetRecentMapCacheForTest(0), Panic);
}

struct IntersectCase {
  const char* name;
  std::optional<StringMap> a;
  std::optional<StringMap> b;
  std::optional<StringMap> want;  // nullopt: a nil Map
};

// The shared pairs of two Maps: nil when either is nil, only pairs with identical values.
TEST(IntersectAndFilter, SharedPairs) {
  const IntersectCase cases[] = {
      {"nil and map", std::nullopt, StringMap{{"a", "1"}}, std::nullopt},
      {"map and nil", StringMap{{"a", "1"}}, std::nullopt, std::nullopt},
      {"nil and empty", std::nullopt, StringMap{}, std::nullopt},
      {"disjoint", StringMap{{"a", "1"}}, StringMap{{"b", "1"}}, StringMap{}},
      {"same name, other value", StringMap{{"a", "1"}}, StringMap{{"a", "2"}}, StringMap{}},
      {"overlap", StringMap{{"a", "1"}, {"b", "2"}, {"c", "3"}}, StringMap{{"a", "1"}, {"b", "x"}, {"c", "3"}},
       StringMap{{"a", "1"}, {"c", "3"}}},
      {"larger first", StringMap{{"a", "1"}, {"b", "2"}, {"c", "3"}}, StringMap{{"c", "3"}, {"d", "4"}},
       StringMap{{"c", "3"}}},
  };
  for (const IntersectCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Map got = IntersectAndFilter(Make(c.a), Make(c.b));
    EXPECT_TRUE(got.EquivalentTo(c.want)) << got.String();
  }
  const Map none = IntersectAndFilter(Make(StringMap{{"a", "1"}}), Make(StringMap{{"b", "2"}}));
  EXPECT_TRUE(none.SameAs(Make(StringMap{}))) << "the process-wide empty Map";
}

// When nothing is dropped the smaller input itself comes back (the first on equal sizes).
TEST(IntersectAndFilter, ReturnsSmallerInputWhenNothingDropped) {
  const Map subset = Fresh({{"a", "1"}, {"b", "2"}});
  const Map superset = Fresh({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  EXPECT_TRUE(IntersectAndFilter(subset, superset).SameAs(subset));
  EXPECT_TRUE(IntersectAndFilter(superset, subset).SameAs(subset));
  EXPECT_TRUE(IntersectAndFilter(subset, superset, [](Handle, Handle) { return true; }).SameAs(subset));

  const Map twin = Fresh({{"a", "1"}, {"b", "2"}});
  EXPECT_TRUE(IntersectAndFilter(subset, twin).SameAs(subset));
  EXPECT_TRUE(IntersectAndFilter(twin, subset).SameAs(twin));
  const Map empty = Make(StringMap{});
  EXPECT_TRUE(IntersectAndFilter(empty, superset).SameAs(empty));
}

// The filter drops pairs, is asked once per pair of the smaller map, and dropping all of them
// gives the empty Map.
TEST(IntersectAndFilter, Filter) {
  const Map a = Fresh({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  const Map b = Fresh({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}});
  int calls = 0;
  const Map got = IntersectAndFilter(a, b, [&](Handle name, Handle) {
    ++calls;
    return name.Value() != "b";
  });
  EXPECT_TRUE(got.EquivalentTo(StringMap{{"a", "1"}, {"c", "3"}, {"d", "4"}})) << got.String();
  EXPECT_EQ(calls, 4);
  const Map byValue = IntersectAndFilter(a, b, [](Handle, Handle value) { return value.Value() == "4"; });
  EXPECT_TRUE(byValue.EquivalentTo(StringMap{{"d", "4"}})) << byValue.String();
  const Map nothing = IntersectAndFilter(a, b, [](Handle, Handle) { return false; });
  EXPECT_TRUE(nothing.SameAs(Make(StringMap{})));
}

// Eight threads making, sharing and reading label maps at once: every result has the right
// contents, equal sets give Equals maps, and the readers see consistent data.
TEST(MapConcurrency, MakeAndReadFromEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kSets = 40;
  constexpr int kRounds = 300;
  std::vector<StringMap> sets;
  for (int i = 0; i < kSets; ++i) {
    sets.push_back({{"app", "app-" + std::to_string(i % 7)},
                    {"set", std::to_string(i)},
                    {"tier", i % 2 == 0 ? "front" : "back"},
                    {"common", "yes"}});
  }
  std::vector<Map> reference;
  for (const StringMap& set : sets) {
    reference.push_back(Fresh(set));
  }
  std::atomic<int> failures = 0;
  std::vector<Map> published(kSets);  // written before the threads start, read by all
  for (int i = 0; i < kSets; ++i) {
    published[i] = Make(sets[i]);
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          const int i = (round * (t + 3) + t) % kSets;
          // Runs of one set, as many endpoints sharing labels give, mixed with other sets.
          const Map made = Make(sets[round % 4 == 0 ? i : (t * 5) % kSets]);
          const Map labels = Make(sets[i]);
          const bool ok = labels.Equals(reference[i]) && labels.EquivalentTo(sets[i]) &&
                          labels.GetString("set") == std::to_string(i) && !made.IsNil() &&
                          IntersectAndFilter(labels, published[(i + 1) % kSets]).GetString("common") == "yes" &&
                          published[i].Equals(labels) && labels.MarshalJSON() == reference[i].MarshalJSON();
          if (!ok) {
            failures.fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace nerova::stdx::uniquelabels
