#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/std/json/records_testing.h"

namespace nerova::stdx::json {
namespace {

using fixtures::Inner;
using namespace std::string_literals;
using fixtures::Sample;

// Decoding what we wrote and writing it again gives the same bytes, for every field shape
// (strings kept valid UTF-8: invalid bytes read back as U+FFFD, by design).
TEST(Json, EncodeDecodeEncodeIsStable) {
  fixtures::SampleGenerator gen(5, /*validUtf8=*/true);
  for (int i = 0; i < 300; ++i) {
    const Sample sample = gen.Next();
    auto first = Encode(sample);
    ASSERT_TRUE(first) << first.error();
    auto decoded = Decode<Sample>(*first);
    ASSERT_TRUE(decoded) << decoded.error() << "\n" << *first;
    auto second = Encode(*decoded);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first) << "sample " << i;
  }
}

// Values at the edges of each type come back exactly, absent and empty kept apart.
TEST(Json, ExactValuesRoundTrip) {
  Sample sample;
  sample.meta.kind = "Kind";
  sample.i64 = std::numeric_limits<int64_t>::min();
  sample.u64 = std::numeric_limits<uint64_t>::max();
  sample.i8 = -128;
  sample.f32 = 16777215.0f / 3;
  sample.f64 = 5e-324;
  sample.f64O = -0.0;
  sample.child.weight = -0.0f;
  sample.text = "nul\0 \U0001F600 \u2028 <&>\"\\"s;
  sample.ptrInt = 0;
  sample.ptrText = "";
  sample.names.emplace();
  sample.namesO = std::vector<std::string>{"a"};
  sample.children = std::vector<Inner>{Inner{"n", 1, std::vector<std::string>{"t"}, 0.5f}};
  sample.grid = std::vector<std::vector<int64_t>>{{}, {1}};
  sample.ptrs = {std::nullopt, 7};
  sample.labels.emplace();
  sample.listMap = std::map<std::string, std::optional<std::vector<std::string>>>{{"nil", std::nullopt},
                                                                                 {"empty", std::vector<std::string>{}}};
  sample.raw.text = R"({"a":[1,2]})";
  auto encoded = Encode(sample);
  ASSERT_TRUE(encoded) << encoded.error();
  auto decoded = Decode<Sample>(*encoded);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, sample) << *encoded;

  EXPECT_TRUE(std::signbit(decoded->child.weight)) << "-0 keeps its sign";
  EXPECT_EQ(encoded->find("f64O"), std::string::npos) << "-0 is empty for omitempty, as in Go";
}

struct NoFields {
  static constexpr auto JsonFields() { return Fields("NoFields"); }
};

struct WithNoFields {
  NoFields spliced;
  int32_t n = 0;
  NoFields nested;
  static constexpr auto JsonFields() {
    return Fields("WithNoFields", Inline(&WithNoFields::spliced), Field("n", &WithNoFields::n),
                  Field("nested", &WithNoFields::nested, kOmitEmpty));
  }
};

// Records without fields (Go's struct{}): inline they add nothing, nested they are {}; any
// object reads into them.
TEST(Json, RecordsWithoutFields) {
  EXPECT_EQ(*Encode(NoFields{}), "{}");
  EXPECT_EQ(*Encode(WithNoFields{}), R"({"n":0,"nested":{}})");
  auto decoded = Decode<WithNoFields>(R"({"N":3,"nested":{"a":[1]},"spliced":{}})");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->n, 3);
  EXPECT_FALSE(Decode<NoFields>("[]"));
}

// EncodeTo appends to what the caller already has.
TEST(Json, EncodeToAppends) {
  std::string out = "prefix:";
  ASSERT_TRUE(EncodeTo(out, std::vector<Inner>{Inner{"a", 0, std::nullopt, 0}, Inner{}}));
  EXPECT_EQ(out, R"(prefix:[{"name":"a","weight":0},{"name":"","weight":0}])");
}

}  // namespace
}  // namespace nerova::stdx::json
