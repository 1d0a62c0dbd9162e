// Split against the pieces Go's strings.Split gives (go1.19, fmt.Printf("%q", strings.Split(s, sep))).

#include "lib/std/gofmt/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::stdx::gofmt {
namespace {

// Empty pieces are kept at either end and between separators; an empty separator cuts runes.
TEST(GoSplit, MatchesGo) {
  struct Row {
    std::string s, sep;
    std::vector<std::string_view> want;
  };
  const Row rows[] = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {"", ",", {""}},
      {",", ",", {"", ""}},
      {"abc", ",", {"abc"}},
      {"a::b::", "::", {"a", "b", ""}},
      {"a:::b", "::", {"a", ":b"}},
      {"a\xc3\xb1\xff", "", {"a", "\xc3\xb1", "\xff"}},
      {"", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.s + " / " + row.sep);
    EXPECT_EQ(Split(row.s, row.sep), row.want);
  }
}

}  // namespace
}  // namespace nerova::stdx::gofmt
