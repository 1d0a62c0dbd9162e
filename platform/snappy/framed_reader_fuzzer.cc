// Fuzz entry point of the framed reader: any input yields data and an end or an error,
// without crashing, and in any read sizes the same data.

#include "platform/snappy/framed_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using nerova::platform::snappy::FramedReader;
using nerova::platform::snappy::Source;

class BytesSource final : public Source {
 public:
  BytesSource(std::string_view data, size_t step) : data_(data), step_(step) {}
  nerova::Result<size_t> Read(std::span<char> out) override {
    const size_t n = std::min({out.size(), data_.size(), step_});
    std::memcpy(out.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
};

// The data read and whether the stream ended cleanly.
std::pair<std::string, bool> ReadAll(std::string_view input, size_t sourceStep, size_t readSize) {
  BytesSource source(input, sourceStep);
  FramedReader reader(source);
  std::string out;
  std::string buffer(readSize, '\0');
  for (;;) {
    auto n = reader.Read(buffer);
    if (!n) {
      return {out, false};
    }
    if (*n == 0) {
      return {out, true};
    }
    out.append(buffer.data(), *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto whole = ReadAll(input, input.size() + 1, 1 << 16);
  const auto pieces = ReadAll(input, 3, 7);
  if (whole != pieces) {
    std::abort();
  }
  return 0;
}
