#include "tovak/multidict/multidict.h"

#include <gtest/gtest.h>

#include <absl/hash/hash.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nerova::tovak::multidict {
namespace {

using Contents = std::map<int, std::set<int>>;

// Every key with its values, read through the walks.
template <class K, class V>
std::map<K, std::set<V>> Read(const Multidict<K, V>& dict) {
  std::map<K, std::set<V>> out;
  dict.IterKeys([&](const K& key) {
    std::set<V>& values = out[key];
    dict.Iter(key, [&](const V& value) { EXPECT_TRUE(values.insert(value).second) << "value visited twice"; });
    EXPECT_FALSE(values.empty()) << "a key is present only with a value";
  });
  return out;
}

template <class V>
std::set<V> Values(const Multidict<std::string, V>& dict, const std::string& key) {
  std::set<V> out;
  dict.Iter(key, [&](const V& value) { out.insert(value); });
  return out;
}

// Put, Discard and DiscardKey keep a key present exactly while it has a value.
TEST(Multidict, KeyPresentWhileItHasValues) {
  Multidict<std::string, std::string> dict;
  EXPECT_EQ(dict.Len(), 0u);
  dict.Put("k", "a");
  dict.Put("k", "b");
  dict.Put("k", "a");  // already there: no change
  dict.Put("other", "x");
  EXPECT_EQ(dict.Len(), 2u);
  EXPECT_EQ(Values(dict, "k"), (std::set<std::string>{"a", "b"}));

  dict.Discard("k", "missing");  // not under the key: no change
  dict.Discard("absent", "a");   // no such key: no change
  dict.DiscardKey("absent");
  EXPECT_EQ(dict.Len(), 2u);
  EXPECT_EQ(Values(dict, "k"), (std::set<std::string>{"a", "b"}));

  dict.Discard("k", "a");
  EXPECT_TRUE(dict.ContainsKey("k"));
  EXPECT_FALSE(dict.Contains("k", "a"));
  EXPECT_TRUE(dict.Contains("k", "b"));
  EXPECT_EQ(Values(dict, "k"), (std::set<std::string>{"b"}));
  dict.Discard("k", "b");
  EXPECT_FALSE(dict.ContainsKey("k"));
  EXPECT_FALSE(dict.Contains("k", "b"));
  EXPECT_EQ(dict.Len(), 1u);

  int calls = 0;
  dict.Iter("k", [&](const std::string&) { ++calls; });
  EXPECT_EQ(calls, 0) << "an absent key has no values to visit";

  dict.Put("k", "c");  // a key that went away comes back with a fresh set
  EXPECT_EQ(Values(dict, "k"), (std::set<std::string>{"c"}));
  dict.DiscardKey("other");
  EXPECT_FALSE(dict.ContainsKey("other"));
  EXPECT_EQ(dict.Len(), 1u);
}

// Len counts keys, not pairs; the walks visit every key and value once.
TEST(Multidict, LenAndWalks) {
  Multidict<int, int> dict;
  for (int v = 0; v < 3; ++v) {
    dict.Put(1, v);
    dict.Put(2, 10 + v);
  }
  EXPECT_EQ(dict.Len(), 2u);
  EXPECT_EQ(Read(dict), (Contents{{1, {0, 1, 2}}, {2, {10, 11, 12}}}));
}

// Keys of record and variant types (the policy keys and interface-valued keys of the callers).
struct PolicyKey {
  std::string tier;
  std::string name;
  bool operator==(const PolicyKey&) const = default;
  auto operator<=>(const PolicyKey&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const PolicyKey& key) {
    return H::combine(std::move(h), key.tier, key.name);
  }
};
using AnyValue = std::variant<std::string, int64_t>;

// Record keys compare field by field and variant values by alternative and value.
TEST(Multidict, RecordAndVariantKeys) {
  Multidict<PolicyKey, AnyValue> dict;
  dict.Put({"default", "allow-web"}, AnyValue{std::string("ep1")});
  dict.Put({"default", "allow-web"}, AnyValue{int64_t{1}});
  dict.Put({"admin", "allow-web"}, AnyValue{std::string("ep1")});
  EXPECT_EQ(dict.Len(), 2u);
  EXPECT_TRUE(dict.Contains({"default", "allow-web"}, AnyValue{int64_t{1}}));
  EXPECT_FALSE(dict.Contains({"default", "allow-web"}, AnyValue{std::string("1")})) << "type is part of equality";
  EXPECT_FALSE(dict.Contains({"admin", "allow-web"}, AnyValue{int64_t{1}}));
}

// Removing the current value, and then every other one, while walking a key's values: each
// value is visited once, and the key goes with its last value.
TEST(Multidict, IterToleratesRemovingValues) {
  Multidict<int, int> dict;
  for (int v = 0; v < 100; ++v) {
    dict.Put(7, v);
  }
  dict.Put(8, 0);
  std::multiset<int> seen;
  dict.Iter(7, [&](const int& value) {
    seen.insert(value);
    dict.Discard(7, value);
  });
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 100u) << "no value twice";
  EXPECT_FALSE(dict.ContainsKey(7));
  EXPECT_EQ(dict.Len(), 1u);

  // Emptying the key mid-walk and filing new values under it: the walk ends over the old,
  // now empty set, and the new values are kept.
  for (int v = 0; v < 10; ++v) {
    dict.Put(7, v);
  }
  int calls = 0;
  dict.Iter(7, [&](const int&) {
    ++calls;
    for (int v = 0; v < 10; ++v) {
      dict.Discard(7, v);
    }
    dict.Put(7, 1000);
    dict.Put(7, 1001);
  });
  EXPECT_EQ(calls, 1) << "the values removed before being reached are not visited";
  EXPECT_EQ(Read(dict), (Contents{{7, {1000, 1001}}, {8, {0}}}));
}

// Bookkeeping of one walk against a model, for the walk rules: visited items were present
// when visited, items present throughout are visited once, items removed before being
// reached (and not filed again) are not visited.
class WalkModel {
 public:
  explicit WalkModel(std::set<int> present) : present_(present), throughout_(std::move(present)) {}

  void Visit(int item) {
    EXPECT_TRUE(present_.contains(item)) << item << " visited while absent";
    ++visits_[item];
  }
  void Remove(int item) {
    if (present_.erase(item) == 0) {
      return;
    }
    throughout_.erase(item);
    if (!visits_.contains(item)) {
      removedUnvisited_.insert(item);
    }
  }
  void Add(int item) {
    if (present_.insert(item).second) {
      removedUnvisited_.erase(item);  // may or may not be visited now
    }
  }
  bool Present(int item) const { return present_.contains(item); }
  const std::set<int>& PresentItems() const { return present_; }

  void Check() const {
    for (int item : throughout_) {
      EXPECT_EQ(Count(item), 1) << item << " was present throughout the walk";
    }
    for (int item : removedUnvisited_) {
      EXPECT_EQ(Count(item), 0) << item << " was removed before the walk reached it";
    }
  }

 private:
  int Count(int item) const {
    auto it = visits_.find(item);
    return it == visits_.end() ? 0 : it->second;
  }

  std::set<int> present_;
  std::set<int> throughout_;
  std::set<int> removedUnvisited_;
  std::map<int, int> visits_;
};

// Random changes made from inside IterKeys (removing the current key or others by DiscardKey
// or by their last value, filing new keys and values) follow the walk rules, and the
// Multidict ends equal to a model.
TEST(Multidict, IterKeysWithChangesMatchesModel) {
  std::mt19937 rng(3108);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    Multidict<int, int> dict;
    Contents model;
    const int keys = 1 + static_cast<int>(rng() % 60);
    for (int k = 0; k < keys; ++k) {
      for (int v = 0; v <= static_cast<int>(rng() % 3); ++v) {
        dict.Put(k, v);
        model[k].insert(v);
      }
    }
    std::set<int> initial;
    for (const auto& [key, values] : model) {
      initial.insert(key);
    }
    WalkModel walk(initial);
    int nextKey = 1000;
    dict.IterKeys([&](const int& key) {
      walk.Visit(key);
      const int changes = static_cast<int>(rng() % 3);
      for (int c = 0; c < changes; ++c) {
        const int target = static_cast<int>(rng() % (keys + 5));
        switch (rng() % 6) {
          case 0:  // the current key
            dict.DiscardKey(key);
            model.erase(key);
            walk.Remove(key);
            break;
          case 1:  // another key, maybe not reached yet
            dict.DiscardKey(target);
            model.erase(target);
            walk.Remove(target);
            break;
          case 2:  // a key's values one by one, the last taking the key along
            if (model.contains(target)) {
              for (int v : std::set<int>(model[target])) {
                dict.Discard(target, v);
              }
              model.erase(target);
              walk.Remove(target);
            }
            break;
          case 3:  // one value of a key, which may or may not be its last
            dict.Discard(target, 0);
            if (model.contains(target) && model[target].erase(0) == 1 && model[target].empty()) {
              model.erase(target);
              walk.Remove(target);
            }
            break;
          case 4:  // a new key
            dict.Put(nextKey, 1);
            model[nextKey].insert(1);
            walk.Add(nextKey);
            ++nextKey;
            break;
          default:  // a value under an existing or a removed key
            dict.Put(target, 5);
            model[target].insert(5);
            walk.Add(target);
            break;
        }
      }
    });
    walk.Check();
    ASSERT_EQ(Read(dict), model);
    ASSERT_EQ(dict.Len(), model.size());
  }
}

// Random changes made from inside Iter of one key (removing the current value or others,
// filing new ones, touching other keys) follow the walk rules over that key's values.
TEST(Multidict, IterWithChangesMatchesModel) {
  std::mt19937 rng(1083);
  constexpr int kKey = 1;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    Multidict<int, int> dict;
    Contents model;
    const int values = 1 + static_cast<int>(rng() % 80);
    for (int v = 0; v < values; ++v) {
      dict.Put(kKey, v);
      model[kKey].insert(v);
      dict.Put(2, v);
      model[2].insert(v);
    }
    WalkModel walk(model[kKey]);
    bool emptied = false;  // once the key's set is gone, later values go to a new set
    dict.Iter(kKey, [&](const int& value) {
      walk.Visit(value);
      const int changes = static_cast<int>(rng() % 3);
      for (int c = 0; c < changes; ++c) {
        const int target = static_cast<int>(rng() % (values + 10));
        switch (rng() % 5) {
          case 0:  // the current value
            dict.Discard(kKey, value);
            model[kKey].erase(value);
            walk.Remove(value);
            break;
          case 1:  // another value, maybe not reached yet
            dict.Discard(kKey, target);
            model[kKey].erase(target);
            walk.Remove(target);
            break;
          case 2:  // a value, maybe a new one
            dict.Put(kKey, target);
            model[kKey].insert(target);
            if (!emptied) {
              walk.Add(target);
            }
            break;
          case 3:  // another key
            dict.Discard(2, target);
            model[2].erase(target);
            break;
          default:
            dict.Put(3, target);
            model[3].insert(target);
            break;
        }
        if (model[kKey].empty()) {
          emptied = true;
        }
      }
    });
    walk.Check();
    std::erase_if(model, [](const auto& entry) { return entry.second.empty(); });
    ASSERT_EQ(Read(dict), model);
  }
}

// Walks nest: a key walk may walk and change each key's values.
TEST(Multidict, NestedWalks) {
  Multidict<int, int> dict;
  for (int k = 0; k < 20; ++k) {
    for (int v = 0; v < 5; ++v) {
      dict.Put(k, v);
    }
  }
  int visitedKeys = 0;
  dict.IterKeys([&](const int& key) {
    ++visitedKeys;
    dict.Iter(key, [&](const int& value) {
      if (key % 2 == 0 || value % 2 == 0) {
        dict.Discard(key, value);
      }
    });
  });
  EXPECT_EQ(visitedKeys, 20);
  Contents want;
  for (int k = 1; k < 20; k += 2) {
    want[k] = {1, 3};
  }
  EXPECT_EQ(Read(dict), want);
}

}  // namespace
}  // namespace nerova::tovak::multidict
