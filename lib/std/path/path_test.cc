// Go's path operations: the cases that matter, and a generated corpus compared with Go's own
// path package (testdata/reference.go answers the same questions).

#include "lib/std/path/path.h"

#include "lib/std/hash/encoding.h"
#include "tests/support/go_reference.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nerova::stdx::path {
namespace {

TEST(Path, CleanBaseDir) {
  struct Case {
    std::string_view in, clean, base, dir;
  };
  // Base does not clean, so "/../a/.." has the base ".." although the whole path cleans to "/". In
  // Dir a trailing slash ends the directory part, so "a/b/" gives "a/b" and not "a".
  const Case kCases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a/b/", "a/b", "b", "a/b"},
      {"//a//", "/a", "a", "/a"},
      {"a/b/../c/./d", "a/c/d", "d", "a/c"},
      {"../../a", "../../a", "a", "../.."},
      {"/../a/..", "/", "..", "/a"},
      {"a/..", ".", "..", "a"},
      {"abc", "abc", "abc", "."},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
  }
}

TEST(Path, Match) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  };
  // The é takes two bytes, so its row passes only if ? consumes a whole rune. The last row shows a
  // star matching nothing at all.
  const Case kCases[] = {
      {"/nerova/bgp/v1/host/*/ip_addr_v4", "/nerova/bgp/v1/host/node1/ip_addr_v4", true},
      {"/nerova/bgp/v1/host/*/ip_addr_v4", "/nerova/bgp/v1/host/a/b/ip_addr_v4", false},
      {"/a/*", "/a/b/c", false},
      {"/a/?", "/a/é", true},
      {"/a/?", "/a//", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[\\]]", "]", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"*", "", true},
  };
  for (const Case& c : kCases) {
    auto got = Match(c.pattern, c.name);
    ASSERT_TRUE(got) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " " << c.name;
  }
  // These cover a class without members, an escape with nothing after it, a range missing one end,
  // and an unclosed class behind a star. The name "zzz" already differs from "a\" at the first
  // byte, so that row also needs the chunk to be read on after a mismatch.
  for (std::string_view bad : {"[", "[]", "a\\", "[a-]", "[-a]", "*[x"}) {
    auto got = Match(bad, "zzz");
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(errors::Is(got.error(), ErrBadPattern())) << bad;
    EXPECT_EQ(got.error().Message(), "syntax error in pattern");
  }
}

// Request fields are separated by spaces, so an empty string needs a visible mark; "-" cannot be
// mistaken for hex digits.
std::string Hex(std::string_view s) { return s.empty() ? "-" : hash::HexEncode(s); }

// The length runs from 0 to maxLen inclusive, and alphabet must not be empty. A byte listed twice
// is drawn twice as often, as the slash is in "ab/./".
std::string Random(std::mt19937& rng, std::string_view alphabet, size_t maxLen) {
  std::string out(rng() % (maxLen + 1), ' ');
  for (char& c : out) {
    c = alphabet[rng() % alphabet.size()];
  }
  return out;
}

TEST(PathGoReference, SameAnswersAsGo) {
  NEROVA_REQUIRE_GO();
  // The seed is fixed, so a failing case comes back on the next run of the same build.
  std::mt19937 rng(99);
  std::vector<std::string> paths = {"", "/", "//", ".", "..", "/..", "a/../..", "./a/./", "a//b//../c"};
  for (int i = 0; i < 400; ++i) {
    paths.push_back(Random(rng, "ab/./", 12));
  }
  std::vector<std::pair<std::string, std::string>> matches;
  for (int i = 0; i < 1500; ++i) {
    // The two bytes of é are drawn separately, so patterns and names hold it whole as well as
    // broken into invalid UTF-8.
    matches.emplace_back(Random(rng, "ab/*?[]^-\\\xc3\xa9", 8), Random(rng, "ab/-]\xc3\xa9\xff", 6));
  }
  std::string request;
  for (const auto& p : paths) {
    request += "paths " + Hex(p) + "\n";
  }
  for (const auto& [pattern, name] : matches) {
    request += "match " + Hex(pattern) + " " + Hex(name) + "\n";
  }
  auto goOut = tests::RunGoReferenceFile("lib/std/path/testdata/reference.go", request);
  ASSERT_TRUE(goOut) << goOut.error();
  const std::vector<std::string> want = tests::SplitLines(*goOut);
  // Each request gets one answer line; without this check want[line++] could run past the end.
  ASSERT_EQ(want.size(), paths.size() + matches.size());
  size_t line = 0;
  // Answers are read in the order the requests were written, paths before matches, with line
  // running on across both loops.
  for (const auto& p : paths) {
    EXPECT_EQ(Hex(Clean(p)) + " " + Hex(Base(p)) + " " + Hex(Dir(p)), want[line++]) << "path " << p;
  }
  for (const auto& [pattern, name] : matches) {
    // An error is compared by its message, so a malformed pattern must be reported exactly where
    // Go reports it.
    auto got = Match(pattern, name);
    EXPECT_EQ(got ? (*got ? "true" : "false") : got.error().Message(), want[line++])
        << "pattern " << pattern << " name " << name;
  }
}

}  // namespace
}  // namespace nerova::stdx::path
