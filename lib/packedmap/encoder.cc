// lib/packedmap/encoder.cc: Snappy block compression and the encoders' error texts.
#include "lib/packedmap/encoder.h"

#include <snappy.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nerova::packedmap::internal {
namespace {

// Spares the compressor an allocation for the common sizes; the result is copied out at its
// exact length, so no stored entry keeps an oversized buffer.
constexpr size_t kScratchSize = 16384;
// The largest length a block's 32-bit length header can state.
constexpr uint64_t kMaxBlockLength = 0xffffffff;

Error Corrupt() { return Error::Make<CorruptInputError>(); }

}  // namespace

Error PackJsonError(const Error& cause) {
  return Error::WithCause("failed to pack value as JSON: " + cause.Message(), cause);
}

Error UnpackJsonError(const Error& cause) {
  return Error::WithCause("failed to unpack value as JSON: " + cause.Message(), cause);
}

Result<std::string> SnappyCompress(std::string_view raw) {
  // The compressor writes the length header as 32 bits and would silently cut a longer one.
  if (raw.size() > kMaxBlockLength) {
    return Error::New("snappy: decoded block is too large (" + std::to_string(raw.size()) +
                      " bytes; a block holds at most " + std::to_string(kMaxBlockLength) + ")");
  }
  const size_t bound = snappy::MaxCompressedLength(raw.size());
  size_t length = 0;
  if (bound <= kScratchSize) {
    // Per thread, so overlapping calls through one encoder never share it.
    thread_local std::array<char, kScratchSize> scratch;
    snappy::RawCompress(raw.data(), raw.size(), scratch.data(), &length);
    return std::string(scratch.data(), length);
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(bound);
  snappy::RawCompress(raw.data(), raw.size(), buffer.get(), &length);
  return std::string(buffer.get(), length);
}

Result<std::string> SnappyUncompress(std::string_view packed) {
  size_t length = 0;
  if (!snappy::GetUncompressedLength(packed.data(), packed.size(), &length)) {
    return Corrupt();
  }
  // The header is only a claim: a few corrupt bytes could ask for gigabytes. A long output is
  // allocated only once the whole block has been checked to produce exactly that much.
  if (length > kScratchSize && !snappy::IsValidCompressedBuffer(packed.data(), packed.size())) {
    return Corrupt();
  }
  std::string out(length, '\0');
  if (!snappy::RawUncompress(packed.data(), packed.size(), out.data())) {
    return Corrupt();
  }
  return out;
}

}  // namespace nerova::packedmap::internal
