/*
 * Sends a batch of JSON cases to a single run of a Go program and compares the lines it prints
 * with the expected texts. Cases and lines are paired by position alone, so a line missing in the
 * middle shifts the comparisons after it.
 */
#include "tests/support/go_compare.h"

#include "tests/support/go_reference.h"
#include "tests/support/text.h"

#include <cstddef>
#include <string>

namespace nerova::tests {
namespace {

std::string CaseName(const GoJsonCase& c, size_t index) {
  if (!c.name.empty()) {
    return c.name;
  }
  std::string name = "case " + std::to_string(index + 1);
  if (!c.type.empty()) {
    name += " (" + c.type + ")";
  }
  return name;
}

// Where two texts first differ, for long lines that are hard to compare by eye.
size_t FirstDifference(std::string_view a, std::string_view b) {
  // Ends at the shorter length when one text begins the other: "ab" and "abc" give 2.
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) {
    ++at;
  }
  return at;
}

}  // namespace

void ExpectGoWritesSameJson(std::initializer_list<std::string_view> goFiles, const std::vector<GoJsonCase>& cases) {
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i) {
    const GoJsonCase& c = cases[i];
    // A newline would split the case in two, and a tab in the type would move the separator. The
    // failure does not stop the run, so mismatches reported later may stem from it.
    if (c.json.find('\n') != std::string::npos || c.type.find_first_of("\t\n") != std::string::npos) {
      ADD_FAILURE() << CaseName(c, i) << ": a case must fit on one line";
    }
    if (!c.type.empty()) {
      input += c.type + "\t";
    }
    input += c.json + "\n";
  }
  auto go = RunGoReferenceFiles(goFiles, input);
  if (!go) {
    ADD_FAILURE() << "the Go reference program did not run: " << go.error();
    return;
  }
  const std::vector<std::string> lines = SplitLines(*go);
  for (size_t i = 0; i < cases.size(); ++i) {
    const GoJsonCase& c = cases[i];
    const std::string& want = c.want ? *c.want : c.json;
    if (i >= lines.size()) {
      ADD_FAILURE() << CaseName(c, i) << ": Go wrote no line for it; ours:\n  " << want;
      // Goes on rather than stopping, so that each case left without a line is named.
      continue;
    }
    if (lines[i] != want) {
      ADD_FAILURE() << CaseName(c, i) << ": Go writes other bytes (first difference at byte "
                    << FirstDifference(lines[i], want) << ")\n  Go:   " << lines[i] << "\n  ours: " << want;
    }
  }
  // Runs only when Go wrote more lines than there are cases: with 3 cases and 5 lines it reports
  // lines[3] and lines[4].
  for (size_t i = cases.size(); i < lines.size(); ++i) {
    ADD_FAILURE() << "Go wrote a line beyond the " << cases.size() << " cases: " << lines[i];
  }
}

}  // namespace nerova::tests
