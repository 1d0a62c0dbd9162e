// platform/gob/io.cc: the in-memory byte streams.

#include "platform/gob/io.h"

#include <algorithm>
#include <cstring>

namespace nerova::platform::gob {

// Copies the smallest of the caller's space, the bytes left and any positive chunk limit, then
// drops them from the view.
Result<size_t> StringReader::Read(std::span<char> out) {
  size_t n = std::min(out.size(), data_.size());
  if (maxChunk_ > 0) {
    n = std::min(n, maxChunk_);
  }
  if (n > 0) {
    std::memcpy(out.data(), data_.data(), n);
  }
  data_.remove_prefix(n);
  return n;
}

}  // namespace nerova::platform::gob
