#include "api/numorstring/asnumber.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api::numorstring {
namespace {

namespace json = stdx::json;

// A record holding AS numbers as the BGP kinds do.
struct Peer {
  ASNumber asNumber;
  std::optional<ASNumber> localAS;

  static constexpr auto JsonFields() {
    return json::Fields("Peer", json::Field("asNumber", &Peer::asNumber, json::kOmitEmpty),
                        json::Field("localAS", &Peer::localAS, json::kOmitEmpty));
  }
};

struct ParseCase {
  std::string_view text;
  std::optional<uint32_t> want;  // nothing: "invalid AS Number format (<text>)"
};

// Plain decimal up to 32 bits and the dotted form of two 16-bit halves; nothing else.
TEST(ASNumber, ASNumberFromString) {
  const ParseCase kCases[] = {
      {"0", 0},
      {"65000", 65000},
      {"4294967295", 4294967295u},
      {"004294967295", 4294967295u},
      {"1.10", 65546},
      {"0.0", 0},
      {"1.0", 65536},
      {"65535.65535", 4294967295u},
      {"01.010", 65546},
      {"4294967296", std::nullopt},
      {"1.65536", std::nullopt},
      {"65536.0", std::nullopt},
      {"1.2.3", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 .2", std::nullopt},
      {"AS65000", std::nullopt},
  };
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.text);
    auto as = ASNumberFromString(c.text);
    if (c.want) {
      ASSERT_TRUE(as) << as.error();
      EXPECT_EQ(as->Value(), *c.want);
    } else {
      ASSERT_FALSE(as.ok());
      EXPECT_EQ(as.error().Message(), "invalid AS Number format (" + std::string(c.text) + ")");
    }
  }
}

// A dotted number prints in plain decimal; %d prints the number, %v its text.
TEST(ASNumber, String) {
  auto dotted = ASNumberFromString("1.10");
  ASSERT_TRUE(dotted) << dotted.error();
  EXPECT_EQ(dotted->String(), "65546");
  EXPECT_EQ(stdx::gofmt::Sprintf("%v %s %d %05d", *dotted, *dotted, *dotted, ASNumber(7)), "65546 65546 65546 00007");
}

struct DecodeCase {
  std::string_view input;
  uint32_t want;
};

// JSON numbers and strings in either text form are accepted.
TEST(ASNumber, DecodeJson) {
  const DecodeCase kCases[] = {
      {"65000", 65000}, {"4294967295", 4294967295u}, {R"("65000")", 65000}, {R"("1.10")", 65546}, {R"("1.5")", 65541},
  };
  for (const DecodeCase& c : kCases) {
    SCOPED_TRACE(c.input);
    auto got = json::Decode<ASNumber>(c.input);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Value(), c.want);
  }
}

struct RejectCase {
  std::string_view input;
  std::string_view error;
};

// A JSON value that is neither an unsigned 32-bit number nor a string fails with the reader's
// error for a string; a string fails with the parser's message. The value is left as it was.
TEST(ASNumber, DecodeJsonRejects) {
  const RejectCase kCases[] = {
      {"1.5", "json: cannot unmarshal number into Go value of type string"},
      {"-1", "json: cannot unmarshal number into Go value of type string"},
      {"4294967296", "json: cannot unmarshal number into Go value of type string"},
      {"true", "json: cannot unmarshal bool into Go value of type string"},
      {"{}", "json: cannot unmarshal object into Go value of type string"},
      {R"("1.2.3")", "invalid AS Number format (1.2.3)"},
      {R"("")", "invalid AS Number format ()"},
  };
  for (const RejectCase& c : kCases) {
    SCOPED_TRACE(c.input);
    ASNumber as(64512);
    Result<void> done = json::DecodeInto(c.input, as);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().Message(), c.error);
    EXPECT_EQ(as, ASNumber(64512));
  }
  ASNumber as(64512);
  ASSERT_TRUE(json::DecodeInto("null", as));
  EXPECT_EQ(as, ASNumber(64512));
}

// Written as a plain number; omitempty leaves out 0 but writes a present optional 0.
TEST(ASNumber, EncodeJson) {
  EXPECT_EQ(*json::Encode(Peer{}), "{}");
  EXPECT_EQ(*json::Encode(Peer{ASNumber(65546), ASNumber(0)}), R"({"asNumber":65546,"localAS":0})");
}

// The golden list is written exactly and reads back to the same values.
TEST(ASNumber, GoldenJson) {
  const std::vector<ASNumber> values = {ASNumber(0), ASNumber(64512), ASNumber(65546), ASNumber(4294967295u)};
  auto text = json::Encode(values);
  ASSERT_TRUE(text) << text.error();
  EXPECT_GOLDEN("api/numorstring/testdata/asnumber.json", *text);
  auto back = json::Decode<std::vector<ASNumber>>(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, values);
}

}  // namespace
}  // namespace nerova::api::numorstring
