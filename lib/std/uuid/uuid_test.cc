/*
 * Exercises UUID parsing, printing, generation, ordering and hashing. Tables of text drive Parse:
 * accepted spellings must print as one canonical string, refused ones must give an exact message.
 * Generated values then go through String and Parse and must come back equal, and a sorted mix of
 * random values and the nil UUID checks that comparison, text and hashes agree. The tests share no
 * mutable state, so their order does not matter.
 */
#include "lib/std/uuid/uuid.h"

#include <gtest/gtest.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace nerova::stdx::uuid {
namespace {

// The third group starts with 4, which makes this version 4, and the fourth starts with a3, binary
// 10100011, whose leading bits 10 mark the RFC variant.
constexpr std::string_view kCanonical = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";

// Every accepted spelling gives the same UUID, printed in the canonical lower-case form.
TEST(UUID, ParseAcceptedForms) {
  // The spellings come in four lengths: 36 characters with hyphens, 38 with braces, 45 with the
  // nine-character urn prefix and 32 as bare digits. Letter case may vary in the digits and in the
  // prefix.
  constexpr std::string_view kForms[] = {
      "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",
      "1B4E28BA-2FA1-4D3B-A3F5-EF19B5A7633B",
      "{1b4e28ba-2fa1-4d3b-A3F5-ef19b5a7633b}",
      "urn:uuid:1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",
      "URN:UUID:1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",
      "1b4e28ba2fa14d3ba3f5ef19b5a7633b",
      "1B4E28BA2FA14D3BA3F5EF19B5A7633B",
  };
  for (std::string_view form : kForms) {
    SCOPED_TRACE(form);
    Result<UUID> id = Parse(form);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->String(), kCanonical);
    // The first and last byte pin the byte order: the leading text pair 1b lands in byte 0 and the
    // closing pair 3b in byte 15.
    EXPECT_EQ(id->Bytes()[0], 0x1b);
    EXPECT_EQ(id->Bytes()[15], 0x3b);
    EXPECT_EQ(id->Version(), 4);
    EXPECT_EQ(id->Variant(), Variant::kRfc4122);
  }
}

// Everything else is refused with a message that names the input and the reason.
TEST(UUID, ParseRejectedForms) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The messages also fix which check speaks first. A lone opening brace makes 37 characters and
  // is reported as a bad length, while parentheses make 38, a known length, and so reach the brace
  // check. The last case passes its size explicitly because a plain literal would end at the NUL,
  // giving 35 characters instead of 36.
  const Case kCases[] = {
      {"", R"m(parsing UUID "": invalid UUID length: 0)m"},
      {"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633",
       R"m(parsing UUID "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633": invalid UUID length: 35)m"},
      {"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633bb",
       R"m(parsing UUID "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633bb": invalid UUID length: 37)m"},
      {"1b4e28ba_2fa1-4d3b-a3f5-ef19b5a7633b",
       R"m(parsing UUID "1b4e28ba_2fa1-4d3b-a3f5-ef19b5a7633b": invalid UUID format)m"},
      {"1b4e28ba2-fa1-4d3b-a3f5-ef19b5a7633b",
       R"m(parsing UUID "1b4e28ba2-fa1-4d3b-a3f5-ef19b5a7633b": invalid UUID format)m"},
      {"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633g",
       R"m(parsing UUID "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633g": invalid UUID format)m"},
      {"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a-633b",
       R"m(parsing UUID "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a-633b": invalid UUID format)m"},
      {"+b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",
       R"m(parsing UUID "+b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b": invalid UUID format)m"},
      {"1b4e28ba2fa14d3ba3f5ef19b5a7633z", R"m(parsing UUID "1b4e28ba2fa14d3ba3f5ef19b5a7633z": invalid UUID format)m"},
      {"(1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b)",
       R"m(parsing UUID "(1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b)": invalid prefix: braces)m"},
      {"{1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",
       R"m(parsing UUID "{1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b": invalid UUID length: 37)m"},
      {"urn:uuix:1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",
       R"m(parsing UUID "urn:uuix:1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b": invalid urn prefix: "urn:uuix:")m"},
      {"{1b4e28ba2fa14d3ba3f5ef19b5a7633b}",
       R"m(parsing UUID "{1b4e28ba2fa14d3ba3f5ef19b5a7633b}": invalid UUID length: 34)m"},
      {" 1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",
       R"m(parsing UUID " 1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b": invalid UUID length: 37)m"},
      {std::string_view("1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633\0", 36),
       R"m(parsing UUID "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633\x00": invalid UUID format)m"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<UUID> id = Parse(c.text);
    ASSERT_FALSE(id) << "accepted as " << id->String();
    EXPECT_EQ(id.error().Message(), c.message);
  }
  const std::string huge(1000, 'x');
  EXPECT_EQ(Parse(huge).error().Message(),
            "parsing UUID \"" + std::string(128, 'x') + "\"... (1000 bytes): invalid UUID length: 1000")
      << "a long input is cut in the message";
}

// New gives version 4 of the RFC variant, distinct each time, and its text parses back.
TEST(UUID, NewIsRandomVersion4) {
  // A repeated value would not enter the set, leaving its size below 1000.
  std::set<UUID> seen;
  for (int i = 0; i < 1000; ++i) {
    const UUID id = New();
    ASSERT_EQ(id.Version(), 4);
    ASSERT_EQ(id.Variant(), Variant::kRfc4122);
    Result<UUID> back = Parse(id.String());
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(*back, id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The nil UUID, the variant bits, ordering by bytes (as the text sorts) and both hashes.
TEST(UUID, ValueSemantics) {
  const UUID nil;
  EXPECT_EQ(nil.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(nil.Version(), 0);
  EXPECT_EQ(nil.Variant(), Variant::kReservedNcs);

  // Each pair sits at the edges of a range of leading bits: 0x7f is the last value with top bit 0,
  // 0x80 to 0xbf start with 10, 0xc0 to 0xdf with 110, and 0xe0 begins the 111 range.
  const struct {
    uint8_t byte8;
    Variant variant;
  } kVariants[] = {{0x7f, Variant::kReservedNcs},       {0x80, Variant::kRfc4122},
                   {0xbf, Variant::kRfc4122},           {0xc0, Variant::kReservedMicrosoft},
                   {0xdf, Variant::kReservedMicrosoft}, {0xe0, Variant::kReservedFuture}};
  for (const auto& v : kVariants) {
    std::array<uint8_t, 16> bytes{};
    bytes[8] = v.byte8;
    EXPECT_EQ(UUID(bytes).Variant(), v.variant) << int(v.byte8);
  }

  std::vector<UUID> ids;
  for (int i = 0; i < 50; ++i) {
    ids.push_back(New());
  }
  ids.push_back(nil);
  std::sort(ids.begin(), ids.end());
  for (size_t i = 1; i < ids.size(); ++i) {
    // Hyphens stand at fixed places and lower-case hex digits sort in ASCII as they do by value,
    // so both orders agree. The strict comparison also rules out duplicates, which the inequality
    // and set sizes below rely on.
    EXPECT_LT(ids[i - 1].String(), ids[i].String()) << "byte order must match text order";
  }
  const UUID copy = ids[3];
  EXPECT_EQ(copy, ids[3]);
  EXPECT_NE(copy, ids[4]);

  std::unordered_set<UUID> stdSet(ids.begin(), ids.end());
  absl::flat_hash_set<UUID> abslSet(ids.begin(), ids.end());
  EXPECT_EQ(stdSet.size(), ids.size());
  EXPECT_EQ(abslSet.size(), ids.size());
  // The key is rebuilt from text, so the lookup works only if hash and equality depend on the
  // value and not on the object.
  EXPECT_TRUE(stdSet.contains(*Parse(ids[7].String())));
  EXPECT_TRUE(abslSet.contains(*Parse(ids[7].String())));
}

}  // namespace
}  // namespace nerova::stdx::uuid
