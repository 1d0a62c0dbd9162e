// The environment's value parsers against Go's strconv, for the texts where the two rules
// agree, and the narrower forms pinned where Go accepts more.

#include "lib/apiconfig/load_internal.h"

#include "lib/std/gofmt/strconv.h"
#include "tests/support/go_reference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::apiconfig::internal {
namespace {

// Feeds the same texts to the environment parsers and to a Go program and compares the results
// line by line, successes and error messages alike. The three lists hold texts on which both sides
// must agree; forms that only Go accepts are kept out of them and tested separately at the end.
const std::vector<std::string> kBools = {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE",
                                         "false", "False", "yes", "", "tRUE", "2", " true", "on"};
// Includes both int64 limits and their neighbours just outside: 9223372036854775807 fits, while
// 9223372036854775808 is out of range.
const std::vector<std::string> kInts = {"0", "1", "-1", "+7", "010", "0o17", "0x1F", "0X1f", "0b101", "-0x10",
                                        "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                        "-9223372036854775809", "", "abc", "12a", "0x", "08", "1e3", " 1", "0b2",
                                        "--1", "0o", "0xFFFFFFFFFFFFFFFFF"};
const std::vector<std::string> kFloats = {
    "0",   "1",    "-1",    "+2.5",      "2.5",          ".5",           "5.",          "1e3",    "1E-3",
    "1e39", "-1e39", "3.4028235e38", "3.4028236e38", "3.5e38", "1e-46", "1e-40", "1.17549435e-38", "0.1",
    "16777217", "",  "abc",  "1e",      ".",           "e5",           "1.5e",        "1.5e+",  "- 1",
    "1..2", "00012.50", "-0", "123456789012345678901234567890", "0.000000000000000000000000000000000000000000001"};

// Renders our result as one line, "ok <value>" or "err <message>", to be compared with Go's line.
// A kind other than "bool" or "int" goes to the float parser.
std::string Ours(const std::string& kind, const std::string& text) {
  const auto render = [](const auto& result, auto show) -> std::string {
    if (!result) {
      return "err " + result.error().Message();
    }
    return "ok " + show(*result);
  };
  if (kind == "bool") {
    return render(ParseEnvBool(text), [](bool v) { return std::string(v ? "true" : "false"); });
  }
  if (kind == "int") {
    return render(ParseEnvInt(text), [](int64_t v) { return std::to_string(v); });
  }
  return render(ParseEnvFloat32(text), [](float v) { return stdx::gofmt::FormatG(v); });
}

// Booleans, integers and floats parse, and fail, exactly as Go's strconv does.
TEST(EnvValueReference, MatchesGoStrconv) {
  NEROVA_REQUIRE_GO();
  std::string input;
  std::vector<std::pair<std::string, std::string>> cases;
  for (const auto& [kind, texts] : {std::pair{"bool", &kBools}, std::pair{"int", &kInts}, std::pair{"float", &kFloats}}) {
    for (const std::string& text : *texts) {
      // A tab separates kind and text, and a newline ends the case, so the listed texts must
      // contain neither. An empty text still gives a line.
      input += std::string(kind) + "\t" + text + "\n";
      cases.emplace_back(kind, text);
    }
  }
  auto go = tests::RunGoReferenceFile("lib/apiconfig/testdata/strconv.go", input);
  ASSERT_TRUE(go) << go.error();
  size_t at = 0;
  for (const auto& [kind, text] : cases) {
    // Takes one output line per case, in input order; the assertion stops the test if Go printed
    // too few.
    const size_t end = go->find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(Ours(kind, text), go->substr(at, end - at)) << kind << " " << text;
    at = end + 1;
  }
}

// Forms Go accepts beyond a plain decimal or prefixed number are refused as syntax errors.
TEST(EnvValueReference, RefusesGoOnlyForms) {
  // Underscores between digits are refused here, so these texts would break the comparison above.
  for (std::string_view text : {"1_000", "0x_1F", "0b1_0"}) {
    auto v = ParseEnvInt(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().Message(), "strconv.ParseInt: parsing \"" + std::string(text) + "\": invalid syntax");
  }
  for (std::string_view text : {"inf", "+Inf", "NaN", "infinity", "0x1p-2", "1_0.5"}) {
    auto v = ParseEnvFloat32(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().Message(), "strconv.ParseFloat: parsing \"" + std::string(text) + "\": invalid syntax");
  }
}

}  // namespace
}  // namespace nerova::apiconfig::internal
