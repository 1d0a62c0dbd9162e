#pragma once
// tests/support/text.h: small text helpers for comparing line-based outputs.

#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests {

/// The lines of text, split at "\n"; a final line feed ends the last line (it adds no empty
/// line), and a last line without one is kept.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace nerova::tests
