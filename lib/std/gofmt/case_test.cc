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
  EXPECT_EQ(ToLower("\u01C5"), "\u01C6") << "title-case dz with caron";
}

TEST(GofmtCase, ToUpperForms) {
  EXPECT_EQ(ToUpper("enabled-1"), "ENABLED-1");
  EXPECT_EQ(ToUpper("stra\u00DFe"), "STRA\u00DFE") << "sharp s stays";
  EXPECT_EQ(ToUpper("\u01C5"), "\u01C4") << "title-case dz with caron";
  EXPECT_EQ(ToUpper("\u017F"), "S") << "long s upper-cases to an ASCII S";
  EXPECT_EQ(ToUpper("a\xff"), "A\uFFFD");
}

// The committed tables are exactly what the generator prints with Go.
TEST(GofmtCase, TablesMatchGenerator) {
  NEROVA_REQUIRE_GO();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto lower, tests::RunGoReferenceFile("lib/std/gofmt/testdata/case_gen.go", "lower"));
  EXPECT_GOLDEN("lib/std/gofmt/lower_table.inc", lower);
  NEROVA_ASSERT_OK_AND_ASSIGN(auto upper, tests::RunGoReferenceFile("lib/std/gofmt/testdata/case_gen.go", "upper"));
  EXPECT_GOLDEN("lib/std/gofmt/upper_table.inc", upper);
}

// ToLower and ToUpper change the same runes as Go's unicode.ToLower and unicode.ToUpper, to
// the same runes.
TEST(GofmtCase, CaseOfEveryRuneMatchesGo) {
  NEROVA_REQUIRE_GO();
  struct Direction {
    std::string_view name;
    std::string (*change)(std::string_view);
  };
  for (const Direction d : {Direction{"lower", ToLower}, Direction{"upper", ToUpper}}) {
    std::string ours;
    for (char32_t r = 0; r <= 0x10FFFF; ++r) {
      if (r >= 0xD800 && r <= 0xDFFF) {
        continue;  // not runes: Go's loop maps them to themselves
      }
      std::string text;
      AppendRune(text, r);
      const std::string changed = d.change(text);
      const DecodedRune decoded = DecodeRune(changed);
      ASSERT_EQ(decoded.size, changed.size()) << "one rune in, one rune out: " << Quote(text);
      if (decoded.rune != r) {
        ours += Sprintf("%X %X\n", static_cast<uint32_t>(r), static_cast<uint32_t>(decoded.rune));
      }
    }
    NEROVA_ASSERT_OK_AND_ASSIGN(auto go, tests::RunGoReferenceFile("lib/std/gofmt/testdata/case.go", d.name));
    EXPECT_EQ(ours, go) << d.name;
  }
}

}  // namespace
}  // namespace nerova::stdx::gofmt
