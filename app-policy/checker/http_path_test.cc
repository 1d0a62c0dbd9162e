/*
 * Checks path normalisation in two ways: against a table of hand-picked paths with their expected
 * results, and against a Go program run over a generated corpus. The corpus travels to Go as one
 * hex line per path, and the answers are compared line by line in the same order.
 */
#include "app-policy/checker/http_path.h"
#include "tests/support/go_reference.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace nerova::app_policy::checker {
namespace {

TEST(NormalizeHTTPPathTest, Table) {
  struct Case {
    std::string in;
    // No value means the path must be refused.
    std::optional<std::string> want;
  };
  // Decoding happens once and before the other checks: "/a%2Fb" becomes "/a/b" and "%2fa" counts
  // as absolute, while "/a%252fb" still holds "%2f" afterwards and is refused.
  const Case cases[] = {
      {"/api/items?x=1", "/api/items"},
      {"/api/items#frag", "/api/items"},
      {"/api;a=1/items", "/api/items"},
      {"/API/../api/items", "/api/items"},
      {"/a/./b/../c", "/a/c"},
      {"/a\\b/../c", "/a/c"},
      {"/a%5cb", "/a/b"},
      {"/a%2Fb", "/a/b"},
      {"/a%252fb", std::nullopt},
      {"/a%252Eb", std::nullopt},
      {"/a%255Cb", std::nullopt},
      {"/%zz", std::nullopt},
      {"/abc%", std::nullopt},
      {"/abc%4", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/a+b", "/a+b"},
      {"/a%20b", "/a b"},
      {"api/items", std::nullopt},
      {"", std::nullopt},
      {"?x", std::nullopt},
      {"%2fa", "/a"},
      {"/", "/"},
      {"//a//b//", "/a/b"},
      {"/../../x", "/x"},
      {"/a/b/..", "/a"},
      {"/a;x/;y/", "/a"},
      {"/;", "/"},
  };
  for (const Case& c : cases) {
    auto [got, ok] = NormalizeHTTPPath(c.in);
    if (!c.want) {
      EXPECT_FALSE(ok) << c.in << " gave " << got;
    } else {
      EXPECT_TRUE(ok) << c.in;
      EXPECT_EQ(got, *c.want) << c.in;
    }
  }
}

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Paths built from the pieces that matter to decoding and cleaning.
std::vector<std::string> Corpus() {
  static const char* const kPieces[] = {"/",   "//", ".",  "..",  "a",   "b",    "\\",  ";",   ";x=1", "?",
                                        "#",   "%",  "%2", "%2e", "%2E", "%2f",  "%5c", "%25", "%00",  "%41",
                                        "%zz", "+",  " ",  "~",   "é",   "\xff", "%3b", "%3F", "..;",  "/.."};
  // A fixed seed gives the same corpus on each run, so a failing path can be reproduced.
  std::mt19937_64 rng(12345);
  std::vector<std::string> corpus;
  for (int i = 0; i < 20000; ++i) {
    // About one path in eight starts without the leading slash, to reach the refusal of relative
    // paths.
    std::string p = rng() % 8 == 0 ? "" : "/";
    int n = static_cast<int>(rng() % 8);
    for (int j = 0; j < n; ++j) {
      p += kPieces[rng() % std::size(kPieces)];
    }
    corpus.push_back(p);
  }
  return corpus;
}

TEST(NormalizeHTTPPathTest, AgreesWithGo) {
  NEROVA_REQUIRE_GO();
  std::vector<std::string> corpus = Corpus();
  std::string input;
  for (const auto& p : corpus) {
    // Hex keeps bytes such as 0xff intact and the line framing simple; an empty path becomes an
    // empty line, which still counts.
    input += Hex(p) + "\n";
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(std::string goOut,
                              tests::RunGoReferenceFile("app-policy/checker/testdata/normalize.go", input));
  std::istringstream lines(goOut);
  std::string line;
  size_t i = 0;
  size_t normalised = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, corpus.size());
    auto [got, ok] = NormalizeHTTPPath(corpus[i]);
    // "fail" cannot be mistaken for a result, since "i" and "l" are not hex digits.
    ASSERT_EQ(ok ? Hex(got) : "fail", line) << "path " << corpus[i];
    normalised += ok;
  }
  // Catches a Go output that stops early; the ASSERT_LT above catches one that runs on.
  EXPECT_EQ(i, corpus.size());
  EXPECT_GT(normalised, corpus.size() / 10) << "the corpus must reach the cleaning, not only the failures";
}

}  // namespace
}  // namespace nerova::app_policy::checker
