#include "lib/std/gofmt/excerpt.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace nerova::stdx::gofmt {
namespace {

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.rune == 0xFFFD && d.size == 1) {
      return false;
    }
    s.remove_prefix(d.size);
  }
  return true;
}

// Short inputs stand whole; longer ones are cut to 128 bytes at a rune boundary and say
// how long they were; invalid bytes are escaped (quoted) or replaced (unquoted).
TEST(Excerpt, CutsLongInputAtARuneBoundary) {
  const std::string a128(128, 'a');
  // 127 ASCII bytes and a 3-byte rune: the rune would end past byte 128, so it goes.
  const std::string straddling = std::string(127, 'b') + "\u20ac" + "tail";
  struct Case {
    std::string input;
    std::string quoted;
    std::string plain;
  };
  const Case cases[] = {
      {"", R"("")", ""},
      {"a == 'x\n", R"("a == 'x\n")", "a == 'x\n"},
      {a128, "\"" + a128 + "\"", a128},
      {a128 + "z", "\"" + a128 + "\"... (129 bytes)", a128 + "... (129 bytes)"},
      {std::string(10 << 20, 'a'), "\"" + a128 + "\"... (10485760 bytes)", a128 + "... (10485760 bytes)"},
      {straddling, "\"" + std::string(127, 'b') + "\"... (134 bytes)", std::string(127, 'b') + "... (134 bytes)"},
      {"ok\xff\xfe\xc3!", R"("ok\xff\xfe\xc3!")", "ok\ufffd!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    EXPECT_EQ(QuoteExcerpt(c.input), c.quoted);
    EXPECT_EQ(Excerpt(c.input), c.plain);
  }
}

// As an operand, the text prints cut under %s, %v and %q.
TEST(Excerpt, OperandPrintsCut) {
  const std::string long200(200, 'x');
  EXPECT_EQ(Sprintf("path %s", ExcerptOf{"/a/b"}), "path /a/b");
  EXPECT_EQ(Sprintf("path %q", ExcerptOf{"/a\n"}), "path \"/a\\n\"");
  EXPECT_EQ(Sprintf("%v", ExcerptOf{long200}), Excerpt(long200));
  EXPECT_EQ(Sprintf("%q", ExcerptOf{long200}), QuoteExcerpt(long200));
}

// Whatever the bytes, both forms are valid UTF-8 and bounded.
TEST(Excerpt, AnyInputGivesBoundedValidText) {
  std::mt19937 rng(26);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(0, 400);
  for (int i = 0; i < 2000; ++i) {
    std::string input(length(rng), '\0');
    for (char& ch : input) {
      ch = static_cast<char>(byte(rng));
    }
    const std::string quoted = QuoteExcerpt(input);
    const std::string plain = Excerpt(input);
    ASSERT_TRUE(ValidUtf8(quoted)) << quoted;
    ASSERT_TRUE(ValidUtf8(plain)) << plain;
    // \xNN is the widest escape of one input byte; U+FFFD is three bytes for one or more.
    EXPECT_LE(quoted.size(), 4 * kExcerptBytes + 24);
    EXPECT_LE(plain.size(), 3 * kExcerptBytes + 24);
  }
}

}  // namespace
}  // namespace nerova::stdx::gofmt
