#include "lib/std/gofmt/quote.h"

#include "lib/std/gofmt/unquote.h"
#include "lib/std/gofmt/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/reference_lines.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"

namespace nerova::stdx::gofmt {
namespace {

using tests::Hex;

struct QuoteCase {
  std::string_view input;
  std::string_view quoted;
};

// The escapes, invalid bytes and non-printable runes, pinned without the Go oracle.
TEST(GofmtQuote, EscapesAsStrconvQuote) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\a\b\f\n\r\t\v\\\"'", R"("\a\b\f\n\r\t\v\\\"'")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff\xc3", R"("\xff\xc3")"},                // invalid and truncated UTF-8
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},        // an encoded surrogate
      {"\xc0\x80", R"("\xc0\x80")"},                // an overlong NUL
      {"h\u00e9llo \U0001F600", "\"h\u00e9llo \U0001F600\""},
      {"\u00a0\u2028\ufeff", R"("\u00a0\u2028\ufeff")"},  // space separators and a format rune
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"\ufffd", "\"\ufffd\""},                     // a valid U+FFFD is printable
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(Hex(c.input));
    EXPECT_EQ(Quote(c.input), c.quoted);
  }
  EXPECT_EQ(QuoteToASCII("h\u00e9\U0001F600\xff"), R"("h\u00e9\U0001f600\xff")");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune(0xD800), "'\ufffd'") << "a surrogate is not a rune";
  EXPECT_TRUE(CanBackquote("tab\tok \u00e9"));
  EXPECT_FALSE(CanBackquote("back`quote"));
  EXPECT_FALSE(CanBackquote("\xff"));
}

// The committed printable-rune table is exactly what the generator prints with Go.
TEST(GofmtQuote, PrintTableMatchesGenerator) {
  NEROVA_REQUIRE_GO();
  auto generated = tests::RunGoReferenceFile("lib/std/gofmt/testdata/is_print_gen.go", "");
  ASSERT_TRUE(generated) << generated.error();
  EXPECT_GOLDEN("lib/std/gofmt/is_print_table.inc", *generated);
}

std::string RandomRune(std::mt19937_64& rng) {
  // Ranges across the planes, including ones where Go prints escapes.
  static constexpr char32_t kRanges[][2] = {
      {0x00, 0x7F},       {0x80, 0x7FF},       {0x800, 0xFFFF},     {0xD7F0, 0xE010},   {0xFFF0, 0xFFFF},
      {0x10000, 0x1FFFF}, {0x20000, 0x3FFFF},  {0xE0000, 0xE01FF},  {0xF0000, 0x10FFFF}, {0x2000, 0x206F},
  };
  const auto& range = kRanges[rng() % std::size(kRanges)];
  const char32_t r = range[0] + static_cast<char32_t>(rng() % (range[1] - range[0] + 1));
  std::string out;
  if (r >= 0xD800 && r <= 0xDFFF) {
    // Surrogates are written in their (invalid) three-byte form.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
    return out;
  }
  AppendRune(out, r);
  return out;
}

std::vector<std::string> QuoteCorpus() {
  std::vector<std::string> corpus;
  for (int b = 0; b < 256; ++b) {
    corpus.emplace_back(1, static_cast<char>(b));
  }
  for (const char* s : {"\xc0\x80", "\xe0\x80\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xf0\x9f\x98", "\xef\xbf\xbd",
                        "\xef\xbb\xbf", "\xc2\xa0", "\xe2\x80\xa8", "a\"b\\c`d"}) {
    corpus.emplace_back(s);
  }
  std::mt19937_64 rng(20240301);
  for (int i = 0; i < 1500; ++i) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) {
      c = static_cast<char>(rng());
    }
    corpus.push_back(std::move(s));
  }
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const size_t runes = 1 + rng() % 6;
    for (size_t k = 0; k < runes; ++k) {
      s += RandomRune(rng);
      if (rng() % 16 == 0) {
        s += static_cast<char>(0x80 + rng() % 0x80);  // a stray continuation or lead byte
      }
    }
    corpus.push_back(std::move(s));
  }
  // Every rune of the Basic Multilingual Plane in steps, to reach most of the table.
  for (char32_t r = 0; r < 0x10000; r += 7) {
    std::string s;
    AppendRune(s, r);
    corpus.push_back(std::move(s));
  }
  return corpus;
}

// Quote, QuoteToASCII and CanBackquote agree with Go on random bytes, runes of every plane,
// invalid encodings and every escape.
TEST(GofmtQuote, MatchesGoOnCorpus) {
  NEROVA_REQUIRE_GO();
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  for (const std::string& s : QuoteCorpus()) {
    inputs.push_back("s " + Hex(s));
    ours.push_back(Quote(s) + " " + QuoteToASCII(s) + " " + (CanBackquote(s) ? "true" : "false"));
  }
  std::mt19937_64 rng(7);
  std::vector<int64_t> runes = {-1, 0, '\'', '"', '\\', 0x7F, 0xA0, 0xD800, 0xDFFF, 0xFFFD, 0xFEFF, 0x10FFFF, 0x110000};
  for (int i = 0; i < 500; ++i) {
    runes.push_back(static_cast<int64_t>(rng() % 0x110000));
  }
  for (const int64_t r : runes) {
    inputs.push_back("r " + std::to_string(r));
    // Go's rune is int32: anything outside the Unicode range becomes U+FFFD on both sides.
    const char32_t rune = r < 0 ? char32_t{0xFFFFFFFF} : static_cast<char32_t>(r);
    ours.push_back(QuoteRune(rune) + " " + QuoteRuneToASCII(rune));
  }
  auto goOut = tests::RunGoReferenceFile("lib/std/gofmt/testdata/quote.go", tests::JoinLines(inputs));
  ASSERT_TRUE(goOut) << goOut.error();
  EXPECT_TRUE(tests::SameLines(inputs, ours, *goOut));
}

// White space is Go's unicode.IsSpace, and trimming never splits or eats an invalid byte.
TEST(GofmtQuote, TrimSpaceAsStrings) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u00a0af11\u3000", "af11"},
      {"\u2000\u200a x y \u2028\u2029\u202f\u205f\u1680\u0085", "x y"},
      {"\u200b x", "\u200b x"},        // zero-width space is not white space
      {"\x85x\xa0", "\x85x\xa0"},      // bare continuation bytes are invalid, not spaces
      {"x \xe2\x80", "x \xe2\x80"},    // a truncated rune at the end stays
      {"\xe3\x80\x80", ""},            // U+3000 alone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  }
  EXPECT_TRUE(IsSpace(0x85));
  EXPECT_FALSE(IsSpace(0x200b));
  EXPECT_FALSE(IsSpace(0xfeff));
}

// Literals with what Go's strconv.Unquote reads from them (go1.19; nullopt where it fails):
// escapes of every kind, invalid UTF-8 read as U+FFFD unless escaped, and the malformed forms.
TEST(GofmtQuote, UnquoteAsStrconv) {
  struct Row {
    std::string_view quoted;
    std::optional<std::string_view> text;
  };
  const Row rows[] = {
      {"\"\"", ""},
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"\"a\\n\xff\"", "a\n\xef\xbf\xbd"},
      {"`a\rb`", "ab"},
      {"`a`b`", std::nullopt},
      {"'a'", "a"},
      {"'ab'", std::nullopt},
      {"''", ""},
      {"'\\xff'", "\xff"},
      {"'\xff'", "\xef\xbf\xbd"},
      {"\"\\x41\\u00e9\\U0001F600\"", "A\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"a\nb\"", std::nullopt},
      {"\"\\ud800\"", std::nullopt},
      {"\"\\377\\101\"", "\xff" "A"},
      {"\"\\400\"", std::nullopt},
      {"\"\\'\"", std::nullopt},
      {"'\\\"'", std::nullopt},
      {"\"\\q\"", std::nullopt},
      {"\"abc", std::nullopt},
      {"x", std::nullopt},
      {"\"\\\"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Quote(row.quoted));
    const std::optional<std::string> text = Unquote(row.quoted);
    ASSERT_EQ(text.has_value(), row.text.has_value());
    if (text) {
      EXPECT_EQ(*text, *row.text);
    }
  }
}

// Rune counts and validity as utf8.RuneCountInString and utf8.ValidString give them.
TEST(GofmtQuote, Utf8CountsAsGo) {
  struct Row {
    std::string_view text;
    size_t runes;
    bool valid;
  };
  const Row rows[] = {{"", 0, true}, {"a\xff\xc3\xa9", 3, false}, {"\xe0\x80\x80", 3, false}, {"\xf0\x9f\x98\x80", 1, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(Quote(row.text));
    EXPECT_EQ(RuneCount(row.text), row.runes);
    EXPECT_EQ(ValidString(row.text), row.valid);
  }
}

}  // namespace
}  // namespace nerova::stdx::gofmt
