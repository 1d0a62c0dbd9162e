/*
 * Checks compiling, matching and quoting, first against fixed expectations and then against Go.
 * The comparison with Go builds two parallel lists, request lines and this library's answers,
 * hands all requests to a Go program in one run and compares its output with the answers. The
 * requests are of two kinds, "q" for quoting a text and "m" for matching a pattern against a text.
 */
#include "lib/std/regexp/regexp.h"

#include "lib/std/errors/panic.h"
#include "tests/support/reference_lines.h"
#include "lib/std/hash/encoding.h"
#include "tests/support/go_reference.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::stdx::regexp {
namespace {

// A compiled pattern keeps its source, and a bad one is an error naming it, not a log line.
TEST(Regexp, CompileKeepsSourceAndReportsFailures) {
  NEROVA_ASSERT_OK_AND_ASSIGN(auto re, Compile("^[a-z]+\\d$"));
  EXPECT_EQ(Source(re), "^[a-z]+\\d$");
  EXPECT_TRUE(Matches(re, "abc1"));
  // [a-z]+ cannot take the 1, so \d has to, and then $ fails before the 2.
  EXPECT_FALSE(Matches(re, "abc12"));

  ::testing::internal::CaptureStderr();
  auto bad = Compile("(");
  // The capture ends before the first assertion: ASSERT_FALSE returns from the test when it fails
  // and would leave stderr captured.
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "error parsing regexp: missing ): (: `(`");
  EXPECT_EQ(stderrText, "") << "compiling never writes to standard error";
  // The repeat's minimum is above its maximum, so RE2 refuses it and MustCompile turns the error
  // into a Panic.
  EXPECT_THROW(MustCompile("a{2,1}"), Panic);
  EXPECT_THROW(MustCompile("x\\C"), Panic) << "any-byte escapes are refused, as in Go";
  // The scan for \C jumps from \Q to its \E, so what lies between is not looked at.
  EXPECT_TRUE(Compile("\\Q\\C\\E")) << "but a quoted one is literal text";
  EXPECT_THROW(MustCompile("(?P<n>a)\\1"), Panic) << "no back-references";
}

// Matching finds a match anywhere unless anchored; "." stops at a line break and "$" only
// matches at the very end.
TEST(Regexp, MatchesAnywhereWithSingleLineAnchors) {
  EXPECT_TRUE(Matches(MustCompile("b"), "abc"));
  // "." cannot cross the line break, and ^ and $ hold only at the ends of the whole text, not
  // around each line.
  EXPECT_FALSE(Matches(MustCompile("^.*$"), "a\nb"));
  // Perl's $ would also match before a final line break; here it does not.
  EXPECT_FALSE(Matches(MustCompile("^a$"), "a\n"));
  EXPECT_TRUE(Matches(MustCompile(""), "anything"));
  EXPECT_TRUE(Matches(MustCompile("^\\w+\\s\\d$"), "ab_1 2"));
  // The literal is in two pieces because a hex escape takes every hex digit after it, and b is
  // one.
  EXPECT_TRUE(Matches(MustCompile("^a.b$"),
                      "a\xff"
                      "b"))
      << "an invalid byte is one character";
  // \xc3 opens a two-byte character that \xff cannot continue, so each of the two bytes reads as
  // its own U+FFFD.
  EXPECT_TRUE(Matches(MustCompile("^a\\x{FFFD}\\x{FFFD}b$"),
                      "a\xc3\xff"
                      "b"));
}

// Texts go to the Go program as hex: they hold spaces, line breaks and invalid bytes, which would
// upset a format of one request per line.
std::string Hex(std::string_view s) { return hash::HexEncode(s); }

// QuoteMeta writes what Go's regexp.QuoteMeta writes for every byte and for random texts;
// patterns that are the same for Go and RE2 match the same texts.
TEST(Regexp, AgreesWithGo) {
  NEROVA_REQUIRE_GO();
  std::vector<std::string> inputs;
  std::vector<std::string> ours;
  std::vector<std::string> quoted;
  // b is an int so that the loop can pass 255 and end.
  for (int b = 0; b < 256; ++b) {
    quoted.push_back(std::string(1, static_cast<char>(b)) + "x");
  }
  // A fixed seed gives the same texts on every run, so a mismatch can be repeated.
  std::mt19937_64 rng(3);
  // Holds every character QuoteMeta escapes, some it must leave alone, and the two bytes of one
  // character as separate entries, so that a draw can yield it whole or split.
  constexpr std::string_view kAlphabet = "\\.+*?()|[]{}^$-_/ az09\xc3\xa9\xff";
  // Lengths run from 0 to 11, so the empty text can occur too.
  for (int i = 0; i < 500; ++i) {
    std::string s(rng() % 12, ' ');
    for (char& c : s) {
      c = kAlphabet[rng() % kAlphabet.size()];
    }
    quoted.push_back(std::move(s));
  }
  for (const std::string& s : quoted) {
    // Each request is pushed together with its answer; the two lists must stay in step, as lines
    // are compared by position.
    inputs.push_back("q " + Hex(s));
    ours.push_back(Hex(QuoteMeta(s)));
    // The quoted text compiled as a pattern matches the text itself, exactly.
    if (auto re = Compile("^" + QuoteMeta(s) + "$")) {
      // RE2 refuses a pattern holding invalid UTF-8, so texts with such bytes do not get here and
      // are compared with Go only.
      EXPECT_TRUE(Matches(*re, s)) << Hex(s);
    }
  }
  // Some patterns are there to fail, such as "(", a lone \xff and x{1001}, which is past the
  // repeat limit of 1000. Those with \C exercise the scan in UsesAnyByte: \C and [\C] are refused,
  // \Q\C is literal to the end of the pattern, and in \\C the first backslash escapes the second,
  // leaving a plain C.
  const std::vector<std::string> patterns = {"^.*$",
                                             "^[a-zA-Z0-9_.-]+$",
                                             "^([1-9]\\d{0,3}/(?:second|minute|hour|day))?$",
                                             "^[^:/]+:\\d+$",
                                             "^[a-zA-Z0-9_-]{1,15}(,[a-zA-Z0-9_-]{1,15})*$",
                                             "^[a-zA-Z0-9%: /_-]*$",
                                             "^[a-zA-Z0-9:._+-]{1,15}$",
                                             "^/[^\\s]+/$",
                                             "\\s*(\\w+)=(.*)",
                                             "(\\d+)-(\\d+)",
                                             "^(\\d+)-(\\d+)$",
                                             "(",
                                             "a{2,1}",
                                             "\\pL+",
                                             "(?i)abc",
                                             "\\bx\\b",
                                             "[[:alpha:]]+",
                                             "a**",
                                             "\\Q.\\E",
                                             "\\C",
                                             "\\Q\\C",
                                             "[\\C]",
                                             "\\\\C",
                                             "(?P<name>x)",
                                             "x{1001}",
                                             "\xff",
                                             "^a.b$",
                                             "\\x{FFFD}"};
  // Many are near misses: "0/day" fails the leading [1-9], and the sixteen digits exceed {1,15}.
  // The last two are a valid U+FFFD and an encoded surrogate, which is not valid UTF-8.
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "abc",
                                          "10/second",
                                          "0/day",
                                          "host:80",
                                          "a:b:1",
                                          "eth0",
                                          "eth0,eth1",
                                          "/veth.*/",
                                          "/a b/",
                                          "k=v",
                                          " k = v",
                                          "1-250",
                                          "x 1-2 y",
                                          "a\nb",
                                          "\t",
                                          "\xc3\xa9",
                                          "\xff",
                                          "1234567890123456",
                                          "ABC",
                                          "x y",
                                          "docker+",
                                          "a%b: c/d_e-f",
                                          "a\xff"
                                          "b",
                                          "a\xc3"
                                          "b",
                                          "\xef\xbf\xbd",
                                          "\xed\xa0\x80"};
  for (const std::string& p : patterns) {
    for (const std::string& t : texts) {
      inputs.push_back("m " + Hex(p) + " " + Hex(t));
      auto re = Compile(p);
      // A failure is just "err", as the reason is in RE2's words. A pattern that fails still gives
      // one answer per text, which keeps the lists aligned.
      ours.push_back(!re ? "err" : Matches(*re, t) ? "true" : "false");
    }
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(
      auto goOut, tests::RunGoReferenceFile("lib/std/regexp/testdata/regexp.go", tests::JoinLines(inputs)));
  EXPECT_TRUE(tests::SameLines(inputs, ours, goOut));
}

}  // namespace
}  // namespace nerova::stdx::regexp
