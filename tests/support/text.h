#pragma once
// tests/support/text.h: small text helpers for comparing line-based outputs.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests {

/// The lines of text, split at "\n"; a final line feed ends the last line (it adds no empty
/// line), and a last line without one is kept.
std::vector<std::string> SplitLines(std::string_view text);

/// How many times part (not empty) starts in text, overlapping ones counted.
std::size_t CountOccurrences(std::string_view text, std::string_view part);

}  // namespace nerova::tests
