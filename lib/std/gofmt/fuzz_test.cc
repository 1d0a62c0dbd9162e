// Bounded, deterministic fuzzing of the text helpers: hostile durations, integers, RFC 3339
// times, quoted strings and format directives must fail cleanly or give values that print
// and read back unchanged; nothing may crash, hang or trip the sanitizers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/gofmt/rfc3339.h"
#include "lib/std/gofmt/strconv.h"

namespace nerova::stdx::gofmt {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// One generator picks the seeds, makes the edits and supplies raw bits, so a fixed seed replays
// the same inputs. Adding or moving a draw shifts the inputs that come after it.
class Mutator {
 public:
  Mutator(uint64_t seed, std::vector<std::string> fragments) : rng_(seed), fragments_(std::move(fragments)) {}

  // An n of zero gives 0 without drawing, which avoids a division by zero. Mutate uses the result
  // as an index into fragments_, so that list must not be empty.
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  uint64_t Bits() { return rng_(); }

  // seed with one to four edits: a byte replaced, a fragment inserted, a byte or a run removed,
  // a piece repeated, the text cut.
  std::string Mutate(std::string s) {
    const size_t edits = 1 + Below(4);
    for (size_t e = 0; e < edits; ++e) {
      // The position may equal the length, so an insertion can also append. There erase and substr
      // are harmless, but the byte replacement has to check. It is drawn again for every edit
      // because the length changes.
      const size_t at = Below(s.size() + 1);
      switch (Below(6)) {
        case 0:
          if (at < s.size()) {
            s[at] = static_cast<char>(rng_());
          }
          break;
        case 1:
        case 2:
          s.insert(at, fragments_[Below(fragments_.size())]);
          break;
        case 3:
          s.erase(at, 1 + Below(3));
          break;
        case 4:
          s.insert(at, s.substr(at, 1 + Below(8)));
          break;
        case 5:
          // Since at is at most the current length, resize can only cut and adds no bytes.
          s.resize(at);
          break;
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> fragments_;
};

// Hostile duration texts fail cleanly; every accepted text reads back from its printed form.
TEST(GofmtFuzz, ParseDurationSurvivesMutations) {
  const std::vector<std::string> seeds = {"1h2m3.5s", "-9223372036854775808ns", "9223372036854775807ns",
                                          "2562047h47m16.854775807s", ".5s", "1.0000000000000000000001s",
                                          "1\u00b5s1\u03bcs", "0"};
  Mutator m(0xd0, {"0", "9", ".", "-", "+", "h", "m", "s", "ns", "us", "\u00b5", "\xce", "\xff",
                   "99999999999999999999", "000000000000", ".999999999999"});
  for (int i = 0; i < 4000; ++i) {
    const std::string text = m.Mutate(seeds[m.Below(seeds.size())]);
    const Result<nanoseconds> parsed = ParseDuration(text);
    if (parsed) {
      // The values are compared, not the texts, because one duration can be spelled in several
      // ways.
      const Result<nanoseconds> back = ParseDuration(FormatDuration(*parsed));
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, *parsed) << text;
    }
  }
  for (int i = 0; i < 1000; ++i) {
    // The signed shift keeps the sign and varies the magnitude: by 0 it leaves a full-range value,
    // by 63 it leaves 0 or -1. The left operand of a shift is evaluated first, so the two draws
    // keep their order.
    const nanoseconds d(static_cast<int64_t>(m.Bits()) >> m.Below(64));
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value_or(nanoseconds(0)), d);
  }
}

// Hostile integer texts fail cleanly in every base and bit size; accepted values are in range
// and read back from their decimal form.
TEST(GofmtFuzz, ParseIntegersSurvivesMutations) {
  const std::vector<std::string> seeds = {"-0x8000000000000000", "0x_1F", "0b1_01", "0o17", "017",
                                          "18446744073709551615", "-9223372036854775808", "1_000"};
  Mutator m(0x1a, {"_", "0", "x", "X", "o", "b", "-", "+", "f", "z", "9", "\xff", "99999999999999999999"});
  const int bases[] = {0, 2, 8, 10, 16, 36};
  const int bitSizes[] = {0, 1, 8, 32, 63, 64};
  for (int i = 0; i < 4000; ++i) {
    const std::string text = m.Mutate(seeds[m.Below(seeds.size())]);
    const int base = bases[m.Below(std::size(bases))];
    const int bits = bitSizes[m.Below(std::size(bitSizes))];
    // Bit size 0 is checked against the limits of 64 bits.
    const int width = bits == 0 ? 64 : bits;
    if (const Result<int64_t> v = ParseInt(text, base, bits)) {
      // Width 64 is handled apart because these limits cannot be formed by shifting a signed
      // 64-bit one. Width 8 gives -128 to 127, and width 1 gives -1 to 0.
      EXPECT_GE(*v, width == 64 ? kMin : -(int64_t{1} << (width - 1))) << text;
      EXPECT_LE(*v, width == 64 ? kMax : (int64_t{1} << (width - 1)) - 1) << text;
      EXPECT_EQ(ParseInt(std::to_string(*v), 10, bits).value_or(0), *v) << text;
    }
    if (const Result<uint64_t> v = ParseUint(text, base, bits)) {
      // The test for 64 must come first, as shifting a 64-bit value by 64 is undefined. Width 8
      // requires a value below 256.
      EXPECT_TRUE(width == 64 || *v < (uint64_t{1} << width)) << text;
      EXPECT_EQ(ParseUint(std::to_string(*v), 10, bits).value_or(0), *v) << text;
    }
  }
}

// Hostile RFC 3339 texts fail cleanly; every accepted instant, and every instant of the
// range (its first and last nanoseconds included), prints and reads back unchanged.
TEST(GofmtFuzz, Rfc3339SurvivesMutations) {
  const std::vector<std::string> seeds = {"2024-03-01T14:30:05.25+02:00", "1677-09-21T00:12:43.145224192Z",
                                          "2262-04-11T23:47:16.854775807Z", "1969-12-31T23:59:59.999999999-23:59",
                                          "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"};
  Mutator m(0x3339, {"0", "9", "-", ":", "T", "Z", "+", ".", "1234567890123", "\xff"});
  // Compares instants and not texts, so an input with another offset or more zeros still passes. A
  // failed parse makes the result false before back is read.
  const auto roundTrips = [](TimeNs t) {
    const Result<TimeNs> back = ParseRFC3339(FormatRFC3339Nano(t));
    return back && *back == t;
  };
  for (int i = 0; i < 4000; ++i) {
    const std::string text = m.Mutate(seeds[m.Below(seeds.size())]);
    if (const Result<TimeNs> parsed = ParseRFC3339(text)) {
      EXPECT_TRUE(roundTrips(*parsed)) << text;
      (void)FormatRFC3339(*parsed);
    }
  }
  std::vector<int64_t> instants = {kMin, kMin + 1, kMax, kMax - 1, 0, -1};
  for (int i = 0; i < 1000; ++i) {
    // The extra shift by one clears the top bit, so offset lies between 0 and kMax. Then kMin +
    // offset ends at -1 at the latest and kMax - offset at 0 at the earliest: neither sum
    // overflows, and together they cover both halves of the range. Large shifts give small
    // offsets, which crowd the instants towards the two ends.
    const auto offset = static_cast<int64_t>(m.Bits() >> m.Below(64) >> 1);
    instants.push_back(kMin + offset);
    instants.push_back(kMax - offset);
  }
  for (const int64_t ns : instants) {
    const TimeNs t{nanoseconds(ns)};
    EXPECT_TRUE(roundTrips(t)) << ns;
  }
}

// Any bytes quote to valid UTF-8 (ASCII for QuoteToASCII) that starts and ends with a quote.
TEST(GofmtFuzz, QuoteOfArbitraryBytes) {
  // The first four fragments are malformed UTF-8: an encoded surrogate, a value past U+10FFFF, an
  // overlong slash and a truncated sequence. The rest are valid characters that need care in
  // quoting or in CanBackquote.
  Mutator m(0x9, {"\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\xe2\x82", "\xef\xbb\xbf", "\x7f", "`", "\""});
  for (int i = 0; i < 3000; ++i) {
    std::string s(m.Below(24), '\0');
    for (char& c : s) {
      c = static_cast<char>(m.Bits());
    }
    s = m.Mutate(s);
    for (const std::string& quoted : {Quote(s), QuoteToASCII(s)}) {
      // Two bytes are required first because a lone quote would pass both the front and the back
      // check.
      ASSERT_GE(quoted.size(), 2u);
      EXPECT_EQ(quoted.front(), '"');
      EXPECT_EQ(quoted.back(), '"');
      for (std::string_view rest = quoted; !rest.empty();) {
        const DecodedRune d = DecodeRune(rest);
        // Size 1 marks an invalid byte, while a genuine U+FFFD takes three bytes and passes.
        // Stopping at once also keeps the failure to one message per string.
        ASSERT_FALSE(d.rune == 0xFFFD && d.size == 1) << "invalid UTF-8 in the quoted form of " << quoted;
        rest.remove_prefix(d.size);
      }
    }
    for (const char c : QuoteToASCII(s)) {
      // The cast matters where char is signed: byte 0xff would be negative there and pass as
      // smaller than 0x80.
      ASSERT_LT(static_cast<unsigned char>(c), 0x80);
    }
    (void)CanBackquote(s);
    (void)QuoteRune(static_cast<char32_t>(m.Bits()));
  }
}

// Stands for a caller's own struct among the operands; FormatGo below gives the printer its field
// names and values. The second name used in the test ends in a truncated UTF-8 sequence.
struct Record {
  int count;
  std::vector<std::string> names;
};
void FormatGo(Printer& p, const Record& r) { p.Struct(Field("Count", r.count), Field("Names", r.names)); }

// Random directives (flags, widths, precisions, any verb, broken and multi-byte ones) over
// operands of every built-in kind print something, whatever the mismatch.
TEST(GofmtFuzz, SprintfSurvivesRandomDirectives) {
  Mutator m(0xf0, {"%", "%%", "%v", "%+v", "%#v", "%d", "%5.2f", "%-08x", "%q", "%#q", "%+q", "%U", "%#U", "%c",
                   "%T", "%w", "%*d", "%[1]d", "%.", "%-", "% x", "%#O", "%!", "%\xff", "%\u00e9", "\xed\xa0\x80",
                   "%[2]*.[1]*x", "%.*[3]b", "%[99999999999]d", "%[", "]", "%-*X"});
  constexpr std::string_view kFlags = "#0+- ";
  // Besides real verbs the set holds characters that are none, such as 'z' and '!', and '*' and
  // '[', which leave a directive open so that it runs into the text after it.
  constexpr std::string_view kVerbs = "vdsqxXobOcUtgGeEfFTw%z!*[";
  const std::map<std::string, int> counts{{"b", 2}, {"a\xff", -1}};
  const std::vector<std::vector<int>> nested{{1, -2}, {}};
  const std::optional<int> absent;
  const Error err = Error::New("bad \xff input");
  const Record record{7, {"x", "\xe2\x82"}};
  for (int i = 0; i < 3000; ++i) {
    std::string format;
    const size_t directives = m.Below(10);
    for (size_t k = 0; k < directives; ++k) {
      format += m.Below(3) == 0 ? "text\xff " : "";
      format += '%';
      for (size_t f = m.Below(4); f > 0; --f) {
        format += kFlags[m.Below(kFlags.size())];
      }
      if (m.Below(2) == 0) {
        // Widths are mostly below 40. About one in 300 is huge, which tries the large case without
        // making every output long.
        format += std::to_string(m.Below(300) == 0 ? 1000001 : m.Below(40));
      }
      if (m.Below(2) == 0) {
        format += '.';
        // One time in four the point stands without digits, as in "%.f".
        if (m.Below(4) != 0) {
          format += std::to_string(m.Below(300) == 0 ? 100000 : m.Below(30));
        }
      }
      format += kVerbs[m.Below(kVerbs.size())];
    }
    format = m.Below(4) == 0 ? m.Mutate(format) : format;
    const std::string out =
        Sprintf(format, 42, kMin, std::numeric_limits<uint64_t>::max(), std::numeric_limits<double>::quiet_NaN(),
                -0.0, 1e300, 0.1f, "h\xff\u00e9", std::vector<std::string>{"a", "\xc0"}, counts, nested, absent,
                nanoseconds(kMin), err, true, std::vector<uint8_t>{0, 255}, record, char32_t{0x110000}, -1);
    // Text before the first directive must come out byte for byte, invalid UTF-8 included. Without
    // a '%', find gives npos and substr takes the whole format; a prefix check still leaves room
    // for output about unused operands.
    EXPECT_TRUE(out.starts_with(format.substr(0, format.find('%')))) << format;
    const std::string message = Errorf(format, -1, err, absent, record).Message();
    // Looks for the letter anywhere, not just as a verb, so some comparable formats are skipped
    // but no format with %w is compared.
    if (format.find('w') == std::string::npos) {
      EXPECT_EQ(message, Sprintf(format, -1, err, absent, record)) << "Errorf prints as Sprintf, %w aside";
    }
  }
}

}  // namespace
}  // namespace nerova::stdx::gofmt
