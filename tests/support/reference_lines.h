#pragma once
// tests/support/reference_lines.h: comparing our answers with a Go reference program's, one case
// per line (the line-by-line driver beside go_compare.h).

#include "lib/std/hash/encoding.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests {

/// Lower-case hex of the bytes of s, the form the reference programs decode.
inline std::string Hex(std::string_view s) { return stdx::hash::HexEncode(s); }

/// Passes when ours[i] equals line i of goOutput for every case; otherwise reports the
/// first mismatches, each with the input line that produced it.
inline ::testing::AssertionResult SameLines(const std::vector<std::string>& inputs,
                                            const std::vector<std::string>& ours, std::string_view goOutput) {
  constexpr size_t kMaxReported = 12;
  const std::vector<std::string> theirs = SplitLines(goOutput);
  if (theirs.size() != inputs.size() || ours.size() != inputs.size()) {
    return ::testing::AssertionFailure() << inputs.size() << " cases, " << ours.size() << " answers of ours, "
                                         << theirs.size() << " lines from Go";
  }
  size_t mismatches = 0;
  std::string report;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (ours[i] == theirs[i]) {
      continue;
    }
    if (++mismatches <= kMaxReported) {
      report += "\n  case " + std::to_string(i) + ": " + inputs[i] + "\n    go:   " + theirs[i] + "\n    ours: " + ours[i];
    }
  }
  if (mismatches == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << mismatches << " of " << inputs.size() << " cases differ from Go" << report;
}

/// The lines joined, each ended by a newline: the reference program's standard input.
inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace nerova::tests
