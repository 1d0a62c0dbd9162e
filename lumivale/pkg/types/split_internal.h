#pragma once
// lumivale/pkg/types/split_internal.h: splitting texts at every separator. Included only by
// lumivale/pkg/types/*.cc.

#include <string_view>
#include <vector>

namespace nerova::lumivale::types::internal {

/// The pieces of text between the separators, empty ones included; one piece for a text
/// without a separator (the empty text gives one empty piece).
inline std::vector<std::string_view> SplitAll(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace nerova::lumivale::types::internal
