// platform/snappy/framed_reader.cc: chunk parsing, checksums and block decompression.

#include "platform/snappy/framed_reader.h"

#include "platform/snappy/crc32c.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace nerova::platform::snappy {
namespace {

// Turns a stream of framed chunks into plain bytes. Read serves its callers from data_ and calls
// NextChunk once offset_ has reached the end of it. NextChunk fetches header and body through
// ReadFull, checks them and leaves the uncompressed bytes in data_; an empty data_ with a true
// result tells Read to go on to the next chunk. Fail keeps the first error in failed_, and each
// later Read returns that error again.
constexpr uint8_t kCompressed = 0x00;
constexpr uint8_t kUncompressed = 0x01;
constexpr uint8_t kPadding = 0xfe;
constexpr uint8_t kStreamIdentifier = 0xff;
constexpr uint8_t kFirstSkippable = 0x80;
constexpr std::string_view kMagic = "sNaPpY";
constexpr size_t kChecksumSize = 4;

uint32_t LittleEndian32(const char* p) {
  return uint32_t{static_cast<uint8_t>(p[0])} | uint32_t{static_cast<uint8_t>(p[1])} << 8 |
         uint32_t{static_cast<uint8_t>(p[2])} << 16 | uint32_t{static_cast<uint8_t>(p[3])} << 24;
}

std::string Hex2(uint8_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'0', 'x', kHex[value >> 4], kHex[value & 0xf]};
}

}  // namespace

Result<size_t> FramedReader::Fail(Error error) {
  failed_ = std::move(error);
  return *failed_;
}

// Reads exactly size bytes: false (no error) when the source ends before the first byte and
// atStart is set; an end anywhere else is an error.
Result<bool> FramedReader::ReadFull(char* out, size_t size, bool atStart) {
  size_t have = 0;
  while (have < size) {
    auto n = source_.Read(std::span<char>(out + have, size - have));
    if (!n) {
      return Error::Wrap(std::move(n).error(), "snappy: reading");
    }
    // A source gives 0 only at its end, so a stream that stops after 2 of the 4 header bytes is
    // truncated, not cleanly ended.
    if (*n == 0) {
      if (have == 0 && atStart) {
        return false;
      }
      return Error::New("snappy: unexpected EOF");
    }
    have += *n;
  }
  return true;
}

// Reads chunks until one yields data (possibly empty) into data_; false at a clean end.
Result<bool> FramedReader::NextChunk() {
  char header[4];
  NEROVA_TRY(const bool more, ReadFull(header, sizeof header, true));
  if (!more) {
    return false;
  }
  const auto type = static_cast<uint8_t>(header[0]);
  // The length is 24 bits, low byte first: 0a 00 01 is 10 + 65,536 = 65,546.
  const size_t length = size_t{static_cast<uint8_t>(header[1])} | size_t{static_cast<uint8_t>(header[2])} << 8 |
                        size_t{static_cast<uint8_t>(header[3])} << 16;

  if (type == kStreamIdentifier) {
    if (length != kMagic.size()) {
      return Error::New("snappy: corrupt input: stream identifier of " + std::to_string(length) + " bytes");
    }
    char magic[6];
    NEROVA_TRY(const bool got, ReadFull(magic, sizeof magic, false));
    (void)got;
    if (std::string_view(magic, sizeof magic) != kMagic) {
      return Error::New("snappy: corrupt input: bad stream identifier");
    }
    sawIdentifier_ = true;
    data_.clear();
    return true;
  }
  // Stands before the skip branch, so padding ahead of the identifier is refused as well.
  if (!sawIdentifier_) {
    return Error::New("snappy: corrupt input: chunk " + Hex2(type) + " before the stream identifier");
  }
  if (type == kPadding || type >= kFirstSkippable) {
    // Passed over in small pieces: a skippable chunk may be up to 16 MiB.
    char scratch[4096];
    size_t left = length;
    while (left > 0) {
      const size_t step = std::min(left, sizeof scratch);
      NEROVA_TRY(const bool got, ReadFull(scratch, step, false));
      (void)got;
      left -= step;
    }
    data_.clear();
    return true;
  }
  if (type != kCompressed && type != kUncompressed) {
    return Error::New("snappy: unsupported chunk type " + Hex2(type));
  }
  // Bounds the length before chunk_ grows to it: at most 65,540 bytes for uncompressed data, or 4
  // plus libsnappy's worst case for compressed data.
  const size_t maxBody =
      kChecksumSize + (type == kCompressed ? ::snappy::MaxCompressedLength(kMaxChunkData) : kMaxChunkData);
  if (length < kChecksumSize || length > maxBody) {
    return Error::New("snappy: corrupt input: data chunk of " + std::to_string(length) + " bytes");
  }
  chunk_.resize(length);
  NEROVA_TRY(const bool got, ReadFull(chunk_.data(), length, false));
  (void)got;
  const uint32_t checksum = LittleEndian32(chunk_.data());
  const std::string_view payload(chunk_.data() + kChecksumSize, length - kChecksumSize);
  if (type == kCompressed) {
    size_t size = 0;
    if (!::snappy::GetUncompressedLength(payload.data(), payload.size(), &size)) {
      return Error::New("snappy: corrupt input: bad block header");
    }
    // The block states its own size, and RawUncompress writes that many bytes, so the size is
    // checked before data_ is resized to hold them.
    if (size > kMaxChunkData) {
      return Error::New("snappy: corrupt input: block of " + std::to_string(size) + " bytes uncompressed");
    }
    data_.resize(size);
    if (!::snappy::RawUncompress(payload.data(), payload.size(), data_.data())) {
      return Error::New("snappy: corrupt input: bad block");
    }
  } else {
    data_.assign(payload);
  }
  // The checksum covers the uncompressed bytes and so can be compared only now. After a mismatch
  // data_ still holds them, and it is failed_ that keeps Read from handing them out.
  if (MaskedCrc32c(data_) != checksum) {
    return Error::New("snappy: corrupt input: checksum mismatch");
  }
  return true;
}

Result<size_t> FramedReader::Read(std::span<char> out) {
  if (failed_) {
    return *failed_;
  }
  if (out.empty()) {
    return size_t{0};
  }
  while (offset_ == data_.size()) {
    // Both are reset together, so after a clean end they are equal at 0 and a further Read asks
    // the source again.
    offset_ = 0;
    data_.clear();
    auto more = NextChunk();
    if (!more) {
      return Fail(std::move(more).error());
    }
    if (!*more) {
      return size_t{0};
    }
  }
  // With 65,536 bytes in data_ and a 1,000-byte buffer, 66 calls empty it, the last one giving
  // 536.
  const size_t n = std::min(out.size(), data_.size() - offset_);
  std::memcpy(out.data(), data_.data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace nerova::platform::snappy
