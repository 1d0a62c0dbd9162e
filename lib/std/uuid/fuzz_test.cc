// Bounded, deterministic fuzzing of Parse: hostile texts must fail cleanly, or give the UUID
// whose hex digits they spell; nothing may crash, hang or trip the sanitizers.

#include <absl/strings/ascii.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "lib/std/uuid/uuid.h"

namespace nerova::stdx::uuid {
namespace {

// The hex digits of text in lower case, everything else dropped.
std::string HexDigits(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (absl::ascii_isxdigit(static_cast<unsigned char>(c))) {
      out += absl::ascii_tolower(static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Accepted spellings damaged by one to three edits; an accepted text spells the UUID it gives.
TEST(UUIDFuzz, ParseSurvivesMutations) {
  static const std::string_view kSeeds[] = {"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",
                                            "{1B4E28BA-2FA1-4D3B-A3F5-EF19B5A7633B}",
                                            "urn:uuid:1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",
                                            "1b4e28ba2fa14d3ba3f5ef19b5a7633b"};
  static const std::string_view kPieces[] = {"-", "{", "}", "urn:", "uuid:", "0", "f", "F", "g", "x",
                                             " ", "\xff", std::string_view("\0", 1), "--"};
  std::mt19937_64 rng(4122);
  for (int i = 0; i < 4000; ++i) {
    std::string text(kSeeds[rng() % std::size(kSeeds)]);
    for (uint64_t edits = 1 + rng() % 3; edits > 0; --edits) {
      const size_t at = rng() % (text.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (at < text.size()) {
            text[at] = static_cast<char>(rng());
          }
          break;
        case 1:
          text.insert(at, kPieces[rng() % std::size(kPieces)]);
          break;
        case 2:
          text.erase(at, 1);
          break;
        case 3:
          text.replace(at, 1, kPieces[rng() % std::size(kPieces)]);
          break;
      }
    }
    const Result<UUID> id = Parse(text);
    if (!id) {
      EXPECT_TRUE(id.error().Message().starts_with("parsing UUID \"")) << id.error();
      continue;
    }
    std::string digits = HexDigits(text);
    if (digits.size() > 32) {
      digits.erase(0, digits.size() - 32);  // the "d" of "uuid" in the urn prefix is a hex digit
    }
    EXPECT_EQ(digits, HexDigits(id->String())) << text;
    EXPECT_EQ(Parse(id->String()).value_or(UUID()), *id) << text;
  }
}

}  // namespace
}  // namespace nerova::stdx::uuid
