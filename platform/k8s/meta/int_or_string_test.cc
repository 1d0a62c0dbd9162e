#include "platform/k8s/meta/int_or_string.h"

#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nerova::platform::k8s::meta {
namespace {

namespace json = stdx::json;

struct Holder {
  IntOrString value{};
  std::optional<IntOrString> maybe{};
  static constexpr auto JsonFields() {
    return json::Fields("Holder", json::Field("value", &Holder::value),
                        json::Field("maybe", &Holder::maybe, json::kOmitEmpty));
  }
};

// A number is written as a JSON number and a text as a JSON string, digits or not.
TEST(IntOrString, WritesNumberOrString) {
  EXPECT_EQ(*json::Encode(IntOrString::FromInt(-8080)), "-8080");
  EXPECT_EQ(*json::Encode(IntOrString::FromString("http")), R"("http")");
  EXPECT_EQ(*json::Encode(IntOrString::FromString("80")), R"("80")");
  EXPECT_EQ(IntOrString::FromInt(443).String(), "443");
  EXPECT_EQ(IntOrString::FromString("dns").String(), "dns");
}

// Reading follows the JSON kind: a string stays a text, a number must fit in 32 bits.
TEST(IntOrString, ReadsByKind) {
  struct Case {
    const char* input;
    std::optional<IntOrString> want;  // absent: the read fails
  };
  const std::vector<Case> cases = {
      {"80", IntOrString::FromInt(80)},
      {"-1", IntOrString::FromInt(-1)},
      {"2147483647", IntOrString::FromInt(2147483647)},
      {R"("80")", IntOrString::FromString("80")},
      {R"("")", IntOrString::FromString("")},
      {"2147483648", std::nullopt},
      {"1.5", std::nullopt},
      {"true", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = json::Decode<IntOrString>(c.input);
    ASSERT_EQ(static_cast<bool>(got), c.want.has_value()) << (got ? std::string() : got.error().Message());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// null keeps a held value and makes an optional one absent.
TEST(IntOrString, NullInRecords) {
  Holder holder{.value = IntOrString::FromString("keep"), .maybe = IntOrString::FromInt(1)};
  ASSERT_TRUE(json::DecodeInto(R"({"value":null,"maybe":null})", holder));
  EXPECT_EQ(holder.value, IntOrString::FromString("keep"));
  EXPECT_FALSE(holder.maybe.has_value());
}

}  // namespace
}  // namespace nerova::platform::k8s::meta
