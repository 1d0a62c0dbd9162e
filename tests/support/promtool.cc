// tests/support/promtool.cc: promtool check metrics over a scrape.

#include "tests/support/promtool.h"

#include "tests/support/process.h"
#include "tests/support/require.h"

#include <absl/strings/str_split.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tests {

// Feeds the scrape to promtool on standard input and judges it twice: first by exit status, then
// by each non-empty line it printed on either stream.
void ExpectPromtoolReads(const std::string& scrape) {
  // When promtool cannot start, value_or supplies a default ProcessResult whose exitCode is -1, so
  // it counts as absent just like one that fails.
  const bool havePromtool = RunProcess({"promtool", "--version"}).value_or(ProcessResult{}).exitCode == 0;
  NEROVA_REQUIRE(havePromtool, "promtool", "prometheus");
  auto check = RunProcess({"promtool", "check", "metrics"}, {.stdinText = scrape});
  ASSERT_TRUE(check) << check.error();
  // Exit code 3: lint remarks only; 1 would be a scrape promtool cannot read.
  EXPECT_TRUE(check->exitCode == 0 || check->exitCode == 3) << check->out << check->err << "\n" << scrape;
  const std::vector<std::string> remarks = absl::StrSplit(check->out + check->err, '\n', absl::SkipEmpty());
  for (const std::string& remark : remarks) {
    // A remark passes only if it contains one of these two texts; other lint fails the test even
    // under exit code 3.
    const bool fixedName = remark.find(" \"_total\" suffix") != std::string::npos ||
                           remark.find("should not contain abbreviated units") != std::string::npos;
    EXPECT_TRUE(fixedName) << remark;
  }
}

}  // namespace nerova::tests
