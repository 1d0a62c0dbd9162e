/*
 * Cuts a text into views of its own bytes, at each separator or, when that is empty, one decoded
 * rune at a time.
 */
#include "lib/std/gofmt/split.h"

#include "lib/std/gofmt/utf8.h"

namespace nerova::stdx::gofmt {

std::vector<std::string_view> Split(std::string_view s, std::string_view separator) {
  std::vector<std::string_view> pieces;
  // Handled apart because find matches an empty separator at start itself, so the loop below would
  // never advance.
  if (separator.empty()) {
    while (!s.empty()) {
      const size_t size = DecodeRune(s).size;
      pieces.push_back(s.substr(0, size));
      s.remove_prefix(size);
    }
    return pieces;
  }
  for (size_t start = 0;;) {
    const size_t at = s.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at + separator.size();
  }
}

}  // namespace nerova::stdx::gofmt
