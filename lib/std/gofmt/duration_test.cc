/*
 * Checks duration formatting and parsing in two ways: against short tables of expected texts, and
 * against a Go program run over a large corpus. The corpus joins hand-picked edge cases with
 * random values and texts from fixed seeds, so each run sends the same inputs. Formatted values
 * are also fed back in as texts to parse. Inputs and our answers are collected in step, and the
 * comparison with Go's output relies on that shared order.
 */
#include "lib/std/gofmt/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/std/gofmt/quote.h"
#include "tests/support/reference_lines.h"
#include "tests/support/go_reference.h"

namespace nerova::stdx::gofmt {
namespace {

using std::chrono::nanoseconds;
using tests::Hex;

// The text forms pinned without the Go oracle.
TEST(GofmtDuration, FormatsAsGoDurationString) {
  using namespace std::chrono_literals;
  // The last case has a magnitude of 2^63 ns, which no positive int64 can hold, so it covers the
  // unsigned negation in FormatDuration.
  const std::pair<nanoseconds, std::string_view> cases[] = {
      {0s, "0s"},          {500ms, "500ms"},     {1500ms, "1.5s"},       {2min, "2m0s"},
      {90min, "1h30m0s"},  {-90s, "-1m30s"},     {100ns, "100ns"},       {1us, "1\u00b5s"},
      {1h, "1h0m0s"},      {1001us, "1.001ms"},  {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(FormatDuration(d), text);
  }
}

// Parsing takes every unit, fractions and a sign; failures carry Go's texts.
TEST(GofmtDuration, ParsesGoDurationText) {
  using namespace std::chrono_literals;
  // Each fallback differs from the expected value, so a failed parse cannot pass for a right
  // answer; that is why "0" falls back to 1s.
  EXPECT_EQ(ParseDuration("1h2m3.5s").value_or(0s), 3723500ms);
  EXPECT_EQ(ParseDuration("-1.5h").value_or(0s), -90min);
  // Covers both micro signs and plain "us": 3 * 1000 + 1 = 3001 ns.
  EXPECT_EQ(ParseDuration("1\u00b5s1\u03bcs1us1ns").value_or(0s), 3001ns);
  EXPECT_EQ(ParseDuration("0").value_or(1s), 0s);
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
  };
  for (const auto& [text, message] : failures) {
    auto parsed = ParseDuration(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().Message(), message);
  }
}

// The generator is seeded anew on each call, so the corpus test and DurationTexts get the same
// list.
std::vector<int64_t> DurationValues() {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  std::vector<int64_t> values = {0, 1, -1, 999, 1000, 1001, 999999, 1000000, 999999999, 1000000000, 1000000001,
                                 59999999999, 60000000000, 3599999999999, 3600000000000, kMax, kMin, kMin + 1};
  std::mt19937_64 rng(99);
  for (int i = 0; i < 3000; ++i) {
    // Magnitudes from nanoseconds to the full range, and round units.
    int64_t v = static_cast<int64_t>(rng() >> (rng() % 64));
    // The remainder is below 100000 in magnitude, so the product is a whole number of seconds and
    // stays far inside int64.
    if (i % 5 == 0) {
      v = v % 100000 * 1000000000;
    }
    values.push_back(rng() % 2 ? v : -v);
  }
  return values;
}

std::vector<std::string> DurationTexts() {
  // Several entries sit in pairs around a limit: "9223372036s854775807ns" adds up to exactly the
  // int64 maximum, and its neighbour ending in 808 is one past it. Others put signs, spaces,
  // quotes and raw bytes where a unit or digit is expected.
  std::vector<std::string> texts = {
      "", "0", "+0", "-0", "-", "+", ".", ".s", "1.s", ".5s", "s", "1", "1e3s", "1h2", "1hx", "00s", "0.0s",
      "1.0000000000000000000000001s", "0.000000000000000000000000001ns", "12345678901234567890ns",
      "9223372036854775807ns", "9223372036854775808ns", "-9223372036854775808ns", "-9223372036854775809ns",
      "2562047h47m16.854775807s", "2562047h47m16.854775808s", "-2562047h47m16.854775808s", "2562048h",
      "9223372036s854775807ns", "9223372036s854775808ns", "1.9999999999999999999s", "0.1234567891h",
      "3000000h", "1h-1m", "1h 1m", " 1s", "1s ", "1S", "1H", "1sec", "1\u00b5", "1\u00b5s", "1\u03bcs",
      "1\xffs", "1\"s", "1\\s", "1\ts", "1\ns", "1\x7fs", "\x7f", "\xff", "\x01", "1.5.5s", "+-1s", "--1s", "1ms1ms", "5m.5s"};
  // The order matters: the first eight are valid units and the last four are not, and the draw at
  // the end of the group loop picks by those index ranges.
  const std::string_view units[] = {"ns", "us", "\u00b5s", "\u03bcs", "ms", "s", "m", "h", "", "x", "hs", "d"};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 3000; ++i) {
    std::string s = rng() % 4 == 0 ? "-" : rng() % 8 == 0 ? "+" : "";
    const size_t groups = 1 + rng() % 3;
    for (size_t g = 0; g < groups; ++g) {
      // Mostly 0 to 4 digits, but one draw in four allows up to 20, enough to pass the 19 digits
      // of 2^63. Zero digits are wanted too, as they yield texts such as ".5s" or a bare unit.
      const size_t wholeDigits = rng() % 4 == 0 ? rng() % 21 : rng() % 5;
      for (size_t k = 0; k < wholeDigits; ++k) {
        s += static_cast<char>('0' + rng() % 10);
      }
      if (rng() % 3 == 0) {
        s += '.';
        const size_t fracDigits = rng() % 12;
        for (size_t k = 0; k < fracDigits; ++k) {
          s += static_cast<char>('0' + rng() % 10);
        }
      }
      // Mostly known units, so that most texts parse.
      s += rng() % 8 == 0 ? units[8 + rng() % 4] : units[rng() % 8];
    }
    texts.push_back(std::move(s));
  }
  for (const int64_t v : DurationValues()) {
    texts.push_back(FormatDuration(nanoseconds(v)));  // every text form reads back
  }
  return texts;
}

// Puts a result in a single comparable text: "1s" gives "ok 1000000000", while a failure gives
// "err " and the quoted message, so error wording is compared as well.
std::string Answer(const Result<nanoseconds>& r) {
  return r ? "ok " + std::to_string(r->count()) : "err " + Quote(r.error().Message());
}

// FormatDuration agrees with Go on int64 edge values and random magnitudes; ParseDuration
// agrees on values and error texts for valid and invalid texts.
TEST(GofmtDuration, MatchesGoOnCorpus) {
  NEROVA_REQUIRE_GO();
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  for (const int64_t v : DurationValues()) {
    inputs.push_back("f " + std::to_string(v));
    ours.push_back(FormatDuration(nanoseconds(v)));
  }
  for (const std::string& text : DurationTexts()) {
    // Sent as hex because the texts contain newlines and bytes that are not valid UTF-8, which
    // would break a format of one input a line.
    inputs.push_back("p " + Hex(text));
    ours.push_back(Answer(ParseDuration(text)));
  }
  auto goOut = tests::RunGoReferenceFile("lib/std/gofmt/testdata/duration.go", tests::JoinLines(inputs));
  // Must come before *goOut is read, since a failed run holds an error and no output.
  ASSERT_TRUE(goOut) << goOut.error();
  EXPECT_TRUE(tests::SameLines(inputs, ours, *goOut));
}

}  // namespace
}  // namespace nerova::stdx::gofmt
