/*
 * Walks text through views, copying only the lines it returns.
 */
#include "tests/support/text.h"

namespace nerova::tests {

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without a line feed, end is npos and substr takes the rest.
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::size_t CountOccurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // Moving on by one finds overlaps: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace nerova::tests
