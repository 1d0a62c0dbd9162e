#include "lib/packedmap/packed_map.h"

#include "lib/packedmap/encoder.h"
#include "lib/packedmap/interner.h"
#include "lib/packedmap/packed_map_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::packedmap {
namespace {

using fixtures::Compressible;
using fixtures::DedupedSnappyJson;
using fixtures::Incompressible;
using fixtures::Rules;
using fixtures::RulesPtr;
using fixtures::SnappyJson;

using PolicyMap = Map<std::string, RulesPtr, SnappyJson>;
using ProfileMap = Deduped<std::string, RulesPtr, DedupedSnappyJson>;

// Strings packed as themselves, counting the unpacks.
struct CountingEncoder {
  std::shared_ptr<int> unpacks = std::make_shared<int>(0);
  Result<std::string> Pack(const std::string& value) const { return value; }
  Result<std::string> Unpack(const std::string& packed) const {
    ++*unpacks;
    return packed;
  }
};

RulesPtr MakeRules(std::string name, std::string payload = "") {
  return std::make_shared<Rules>(Rules{std::move(name), std::vector<int32_t>{22, 80}, std::move(payload), 1.5});
}

// The stored value under key, which must be present.
template <class M>
RulesPtr MustGet(const M& map, const std::string& key) {
  Result<std::optional<RulesPtr>> got = map.Get(key);
  EXPECT_TRUE(got) << got.error();
  if (!got || !got->has_value()) {
    ADD_FAILURE() << key << " is missing";
    return nullptr;
  }
  return **got;
}

// Absent keys: Get finds nothing without decoding, Delete changes nothing, a new map is empty.
TEST(PackedMap, AbsentKeys) {
  CountingEncoder encoder;
  Map<std::string, std::string, CountingEncoder> map(encoder);
  EXPECT_EQ(map.Len(), 0u);
  Result<std::optional<std::string>> got = map.Get("missing");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->has_value());
  map.Delete("missing");
  EXPECT_EQ(map.Len(), 0u);
  ASSERT_TRUE(map.Set("present", "value"));
  map.Delete("missing");
  EXPECT_EQ(map.Len(), 1u);
  EXPECT_EQ(*encoder.unpacks, 0) << "no decoder ran";
  ASSERT_TRUE(map.Get("present"));
  EXPECT_EQ(*encoder.unpacks, 1);
}

// Setting a key twice keeps one entry with the second value; Len counts keys; Delete removes.
TEST(PackedMap, SetReplacesAndLenCountsKeys) {
  PolicyMap map;
  ASSERT_TRUE(map.Set("a", MakeRules("first")));
  ASSERT_TRUE(map.Set("a", MakeRules("second")));
  ASSERT_TRUE(map.Set("b", MakeRules("other")));
  EXPECT_EQ(map.Len(), 2u);
  EXPECT_EQ(MustGet(map, "a")->name, "second");
  map.Delete("a");
  EXPECT_EQ(map.Len(), 1u);
  Result<std::optional<RulesPtr>> gone = map.Get("a");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(MustGet(map, "b")->name, "other");
}

// Each Get returns a new value: changing one never reaches the next Get or the stored form.
TEST(PackedMap, GetReturnsIndependentValues) {
  PolicyMap map;
  ASSERT_TRUE(map.Set("k", MakeRules("web")));
  const std::string packedBefore = *map.PackedForTest("k");
  RulesPtr first = MustGet(map, "k");
  RulesPtr second = MustGet(map, "k");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(*first, *second);
  first->name = "changed";
  first->ports->push_back(9999);
  EXPECT_EQ(second->name, "web");
  EXPECT_EQ(MustGet(map, "k")->ports, (std::vector<int32_t>{22, 80}));
  EXPECT_EQ(*map.PackedForTest("k"), packedBefore);
}

// Values come back as their JSON form carries them: a null pointer as a present null, an empty
// omitempty list as absent.
TEST(PackedMap, ValuesComeBackAsTheirJsonForm) {
  PolicyMap map;
  ASSERT_TRUE(map.Set("null", nullptr));
  Result<std::optional<RulesPtr>> null = map.Get("null");
  ASSERT_TRUE(null) << null.error();
  ASSERT_TRUE(null->has_value()) << "the key is present";
  EXPECT_EQ(**null, nullptr);

  auto emptyList = std::make_shared<Rules>(Rules{"e", std::vector<int32_t>{}, "", 0});
  ASSERT_TRUE(map.Set("empty", emptyList));
  RulesPtr back = MustGet(map, "empty");
  ASSERT_NE(back, nullptr);
  EXPECT_FALSE(back->ports.has_value()) << "an empty omitempty list is left out, so it comes back absent";
}

// Values whose JSON text is well above 16 KiB round-trip through both map forms.
TEST(PackedMap, LargeValuesRoundTrip) {
  PolicyMap policies;
  ProfileMap profiles;
  const std::vector<std::string> kPayloads = {Incompressible(16385, 1), Incompressible(200000, 2),
                                              Compressible(16400), Compressible(1 << 20)};
  for (size_t i = 0; i < kPayloads.size(); ++i) {
    SCOPED_TRACE(kPayloads[i].size());
    const std::string key = "p" + std::to_string(i);
    RulesPtr value = MakeRules(key, kPayloads[i]);
    ASSERT_TRUE(policies.Set(key, value));
    ASSERT_TRUE(profiles.Set(key, value));
    RulesPtr policy = MustGet(policies, key);
    RulesPtr profile = MustGet(profiles, key);
    ASSERT_NE(policy, nullptr);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(*policy, *value);
    EXPECT_EQ(*profile, *value);
  }
  EXPECT_LT(policies.PackedForTest("p3")->size(), size_t{1} << 16) << "stored compressed";
}

// A Set whose packing fails returns the error and leaves the key's earlier entry in place.
TEST(PackedMap, FailedSetKeepsEarlierEntry) {
  PolicyMap map;
  ASSERT_TRUE(map.Set("k", MakeRules("kept")));
  auto bad = std::make_shared<Rules>(Rules{"nan", std::nullopt, "", std::nan("")});
  Result<void> set = map.Set("k", bad);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Message().starts_with("failed to pack value as JSON: ")) << set.error();
  Result<void> fresh = map.Set("new", bad);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(map.Len(), 1u) << "nothing filed for a value that did not pack";
  EXPECT_EQ(MustGet(map, "k")->name, "kept");
}

// A corrupt stored form is reported as an error by Get; other keys stay readable.
TEST(PackedMap, CorruptEntryIsAnError) {
  PolicyMap map;
  ASSERT_TRUE(map.Set("good", MakeRules("good", Compressible(30000))));
  ASSERT_TRUE(map.Set("bad", MakeRules("bad", Compressible(30000))));
  std::string packed = *map.PackedForTest("bad");
  const std::vector<std::string> kCorruptions = {packed.substr(0, packed.size() / 2), packed.substr(0, 3),
                                                 std::string("\xff\xff\xff\xff\x0f", 5) + packed.substr(3), ""};
  for (const std::string& corrupt : kCorruptions) {
    map.SetPackedForTest("bad", corrupt);
    Result<std::optional<RulesPtr>> got = map.Get("bad");
    ASSERT_FALSE(got);
    EXPECT_NE(errors::As<CorruptInputError>(got.error()), nullptr) << got.error();
  }
  EXPECT_EQ(MustGet(map, "good")->name, "good");
  EXPECT_EQ(map.Len(), 2u);
}

// In a de-duplicated map, keys with equal values hold equal handles and one pooled copy;
// deleting a key leaves the others readable, and the copy goes with the last key.
TEST(PackedMap, DedupedSharesEqualValues) {
  const Interner pool;
  ProfileMap map(DedupedSnappyJson(SnappyJson(), pool));
  ASSERT_TRUE(map.Set("kns.a", MakeRules("same")));
  ASSERT_TRUE(map.Set("kns.b", MakeRules("same")));
  ASSERT_TRUE(map.Set("kns.c", MakeRules("different")));
  EXPECT_TRUE(*map.PackedForTest("kns.a") == *map.PackedForTest("kns.b"));
  EXPECT_FALSE(*map.PackedForTest("kns.a") == *map.PackedForTest("kns.c"));
  EXPECT_EQ(pool.Len(), 2u);

  map.Delete("kns.a");
  EXPECT_EQ(MustGet(map, "kns.b")->name, "same");
  EXPECT_EQ(pool.Len(), 2u);
  map.Delete("kns.b");
  EXPECT_EQ(pool.Len(), 1u) << "released with its last key";
  // Replacing a value releases the old copy too.
  ASSERT_TRUE(map.Set("kns.c", MakeRules("replaced")));
  EXPECT_EQ(pool.Len(), 1u);

  // Many keys over few distinct rule sets hold one copy per rule set.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(map.Set("ksa." + std::to_string(i), MakeRules("rules-" + std::to_string(i % 10))));
  }
  EXPECT_EQ(pool.Len(), 11u);
}

// One encoder chain serves overlapping calls from several threads, above and below 16 KiB.
TEST(PackedMap, EncoderChainServesOverlappingCalls) {
  const DedupedSnappyJson encoder;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&encoder, &failures, t] {
      for (int i = 0; i < 60; ++i) {
        const size_t size = (i % 3 == 0) ? 20000 + static_cast<size_t>(t) : 100 + static_cast<size_t>(i);
        RulesPtr value = MakeRules("r" + std::to_string(i % 4), Incompressible(size, static_cast<uint32_t>(i)));
        Result<InternedString> packed = encoder.Pack(value);
        if (!packed) {
          ++failures[t];
          continue;
        }
        Result<RulesPtr> back = encoder.Unpack(*packed);
        if (!back || *back == nullptr || !(**back == *value)) {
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
}

}  // namespace
}  // namespace nerova::packedmap
