#include "api/numorstring/uint8_or_string.h"

#include "lib/std/json/json.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api::numorstring {
namespace {

namespace json = stdx::json;

struct NumValueCase {
  Uint8OrString value;
  std::string_view want;  // the number in decimal, or the error text
};

// The number form gives its number; a name gives its value only when it is an unsigned decimal
// number of at most 8 bits.
TEST(Uint8OrString, NumValue) {
  const NumValueCase kCases[] = {
      {Uint8OrString::FromNumber(0), "0"},
      {Uint8OrString::FromNumber(255), "255"},
      {{NumOrStringType::kNum, 7, "ignored"}, "7"},
      {Uint8OrString::FromName("6"), "6"},
      {Uint8OrString::FromName("007"), "7"},
      {Uint8OrString::FromName("255"), "255"},
      {Uint8OrString::FromName("256"), R"(strconv.ParseUint: parsing "256": value out of range)"},
      {Uint8OrString::FromName(""), R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {Uint8OrString::FromName("TCP"), R"(strconv.ParseUint: parsing "TCP": invalid syntax)"},
      {Uint8OrString::FromName("+6"), R"(strconv.ParseUint: parsing "+6": invalid syntax)"},
      {Uint8OrString::FromName(" 6"), R"(strconv.ParseUint: parsing " 6": invalid syntax)"},
      {Uint8OrString::FromName("1_0"), R"(strconv.ParseUint: parsing "1_0": invalid syntax)"},
  };
  for (const NumValueCase& c : kCases) {
    SCOPED_TRACE(c.value.strVal);
    Result<uint8_t> n = c.value.NumValue();
    EXPECT_EQ(n ? std::to_string(*n) : n.error().Message(), c.want);
  }
}

struct Uint8DecodeCase {
  std::string_view input;
  Uint8OrString want;
};

// A JSON string becomes a number when it reads as one, else a name; other JSON values are read
// as 8-bit numbers.
TEST(Uint8OrString, DecodeJson) {
  const Uint8DecodeCase kCases[] = {
      {"6", Uint8OrString::FromNumber(6)},         {"255", Uint8OrString::FromNumber(255)},
      {R"("17")", Uint8OrString::FromNumber(17)},  {R"("\u0031\u0037")", Uint8OrString::FromNumber(17)},
      {R"("017")", Uint8OrString::FromNumber(17)}, {R"("udp")", Uint8OrString::FromName("udp")},
      {R"("")", Uint8OrString::FromName("")},      {R"("256")", Uint8OrString::FromName("256")},
      {R"("-1")", Uint8OrString::FromName("-1")},  {R"(" 6")", Uint8OrString::FromName(" 6")},
  };
  for (const Uint8DecodeCase& c : kCases) {
    SCOPED_TRACE(c.input);
    auto got = json::Decode<Uint8OrString>(c.input);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// A JSON string is read as a number exactly when NumValue reads its text as one, and as the
// same number; so is a name written as a number.
TEST(Uint8OrString, StringsReadAsNumbersExactlyWhereNumValueDoes) {
  for (std::string_view text :
       {"0", "00", "9", "10", "99", "100", "199", "200", "249", "250", "255", "256", "259", "260", "300", "999", "1000",
        "0000000000000000000000017", "0000000000000000000000256", "18446744073709551617", "", " ", "+6", "-0", "6 ",
        "1_0", "0x1", "1e1", "6.0", "tcp", "TCP", "sctp", "a1", "1a", "\xd9\xa1"}) {
    SCOPED_TRACE(text);
    const Uint8OrString name = Uint8OrString::FromName(std::string(text));
    const Result<uint8_t> number = name.NumValue();
    auto quoted = json::Encode(std::string(text));
    ASSERT_TRUE(quoted) << quoted.error();
    auto decoded = json::Decode<Uint8OrString>(*quoted);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, number ? Uint8OrString::FromNumber(*number) : name);
    EXPECT_EQ(*json::Encode(name), number ? std::to_string(*number) : *quoted);
  }
}

// Values that are neither a string nor an unsigned 8-bit number fail with the reader's error.
TEST(Uint8OrString, DecodeJsonRejects) {
  for (std::string_view input : {"256", "-1", "1.5", "6.0", "1e1", "true", "{}", "[6]"}) {
    SCOPED_TRACE(input);
    auto got = json::Decode<Uint8OrString>(input);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(errors::As<json::TypeError>(got.error()), nullptr) << got.error();
  }
  auto got = json::Decode<Uint8OrString>("256");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "json: cannot unmarshal number 256 into Go value of type uint8");
}

// Decoding into a value sets only what the input gives: a name keeps the old number, a number
// keeps the old name, null keeps everything.
TEST(Uint8OrString, DecodeIntoExisting) {
  Uint8OrString value{NumOrStringType::kNum, 6, "old"};
  ASSERT_TRUE(json::DecodeInto(R"("tcp")", value));
  EXPECT_EQ(value, (Uint8OrString{NumOrStringType::kString, 6, "tcp"}));
  ASSERT_TRUE(json::DecodeInto("17", value));
  EXPECT_EQ(value, (Uint8OrString{NumOrStringType::kNum, 17, "tcp"}));
  ASSERT_TRUE(json::DecodeInto("null", value));
  EXPECT_EQ(value, (Uint8OrString{NumOrStringType::kNum, 17, "tcp"}));
}

struct EncodeCase {
  Uint8OrString value;
  std::string_view want;
};

// A value that reads as a number is written as a JSON number, any other as a JSON string.
TEST(Uint8OrString, EncodeJson) {
  const EncodeCase kCases[] = {
      {Uint8OrString::FromNumber(0), "0"},          {Uint8OrString::FromNumber(17), "17"},
      {Uint8OrString::FromName("17"), "17"},        {Uint8OrString::FromName("0017"), "17"},
      {Uint8OrString::FromName("256"), R"("256")"}, {Uint8OrString::FromName("udp"), R"("udp")"},
      {Uint8OrString::FromName(""), R"("")"},       {Uint8OrString::FromName("<a&b>"), R"("\u003ca\u0026b\u003e")"},
  };
  for (const EncodeCase& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(*json::Encode(c.value), c.want);
  }
}

// The golden list is written exactly and reads back to the same values.
TEST(Uint8OrString, GoldenJson) {
  const std::vector<Uint8OrString> values = {Uint8OrString::FromNumber(0), Uint8OrString::FromNumber(255),
                                             Uint8OrString::FromName("udp"), Uint8OrString::FromName("")};
  auto text = json::Encode(values);
  ASSERT_TRUE(text) << text.error();
  EXPECT_GOLDEN("api/numorstring/testdata/uint8_or_string.json", *text);
  auto back = json::Decode<std::vector<Uint8OrString>>(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, values);
}

}  // namespace
}  // namespace nerova::api::numorstring
