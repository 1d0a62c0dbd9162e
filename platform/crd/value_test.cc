/*
 * Checks how JSON and YAML texts are typed in the generic form, and that a value written as JSON
 * reads back equal.
 */
#include "platform/crd/value.h"

#include <gtest/gtest.h>

namespace nerova::platform::crd {
namespace {

TEST(GenericValue, NormalizeNumbersKeepsOnlyIntegralFloatsWithinInt64AsIntegers) {
  auto parsed = ParseJson(R"({"a":5.0,"b":5.5,"c":1e300,"d":[2.0,-9223372036854775808.0,9223372036854775808.0],"e":7})");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  Value v = *parsed;
  // The parser keeps 5.0 floating point, so the integer found below is NormalizeNumbers' work.
  EXPECT_TRUE(v.Find("a")->IsFloat());
  NormalizeNumbers(v);
  // Equality compares the stored type too: a double 5.0 would not equal Value(5).
  EXPECT_EQ(*v.Find("a"), Value(5));
  EXPECT_EQ(*v.Find("b"), Value(5.5));
  EXPECT_TRUE(v.Find("c")->IsFloat());
  const Value::Array& d = v.Find("d")->AsArray();
  EXPECT_EQ(d[0], Value(2));
  EXPECT_EQ(d[1], Value(int64_t{INT64_MIN}));
  EXPECT_TRUE(d[2].IsFloat());  // 2^63 is beyond int64
  EXPECT_EQ(*v.Find("e"), Value(7));
}

TEST(GenericValue, YamlScalarsAreTypedUnlessQuoted) {
  auto v = ParseYaml("a: 9094\nb: \"9094\"\nc: true\nd: 'true'\ne: ~\nf: 1.5\ng: Info\nh: ''\n");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v->Find("a"), Value(9094));
  EXPECT_EQ(*v->Find("b"), Value("9094"));
  EXPECT_EQ(*v->Find("c"), Value(true));
  EXPECT_EQ(*v->Find("d"), Value("true"));
  EXPECT_TRUE(v->Find("e")->IsNull());
  EXPECT_EQ(*v->Find("f"), Value(1.5));
  EXPECT_EQ(*v->Find("g"), Value("Info"));
  // The quotes make this an empty text; a plain empty scalar would be null.
  EXPECT_EQ(*v->Find("h"), Value(""));
  EXPECT_FALSE(ParseYaml("a: [1, 2\n"));
}

TEST(GenericValue, JsonRoundTripEscapesTexts) {
  // The byte 0x01 has no short escape, so it covers AppendString's numeric one.
  const Value v(Value::Object{{"k", Value("a\"b\\c\n\x01")}, {"n", Value(Value::Array{Value(1), Value(2.5), Value()})}});
  auto back = ParseJson(ToJson(v));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, v);
}

}  // namespace
}  // namespace nerova::platform::crd
