#include "lib/std/gofmt/case.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::stdx::gofmt {
namespace {

// ASCII, the non-ASCII runes whose lower case is ASCII, and invalid UTF-8.
TEST(GofmtCase, ToLowerForms) {
  EXPECT_EQ(ToLower("ENABLED"), "enabled");
  EXPECT_EQ(ToLower("D\u0130SABLED"), "disabled");
  EXPECT_EQ(ToLower("\u212Aube"), "kube") << "the Kelvin sign";
  EXPECT_EQ(ToLower("\u017F"), "\u017F") << "long s is already lower case";
  EXPECT_EQ(ToLower("A\xff"), "a\uFFFD") << "invalid UTF-8 in a non-ASCII text";
  EXPECT_EQ(ToLower("\xc3"), "\uFFFD");
}

// The committed lower-case table is exactly what the generator prints with Go.
TEST(GofmtCase, LowerTableMatchesGenerator) {
  NEROVA_REQUIRE_GO();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto generated, tests::RunGoReferenceFile("lib/std/gofmt/testdata/lower_gen.go", ""));
  EXPECT_GOLDEN("lib/std/gofmt/lower_table.inc", generated);
}

// ToLower changes the same runes as Go's unicode.ToLower, to the same runes.
TEST(GofmtCase, LowerCaseOfEveryRuneMatchesGo) {
  NEROVA_REQUIRE_GO();
  std::string ours;
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) {
      continue;  // not runes: Go's loop maps them to themselves
    }
    std::string text;
    AppendRune(text, r);
    const std::string lower = ToLower(text);
    const DecodedRune decoded = DecodeRune(lower);
    ASSERT_EQ(decoded.size, lower.size()) << "one rune in, one rune out: " << Quote(text);
    if (decoded.rune != r) {
      ours += Sprintf("%X %X\n", static_cast<uint32_t>(r), static_cast<uint32_t>(decoded.rune));
    }
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(auto go, tests::RunGoReferenceFile("lib/std/gofmt/testdata/lower.go", ""));
  EXPECT_EQ(ours, go);
}

}  // namespace
}  // namespace nerova::stdx::gofmt
