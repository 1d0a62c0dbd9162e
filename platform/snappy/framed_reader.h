#pragma once
// platform/snappy/framed_reader.h: reads a stream in the Snappy framing format and hands out
// the uncompressed bytes.
//
//   snappy::FramedReader reader(connection);
//   NEROVA_TRY(size_t n, reader.Read(buffer));   // 0 at the end of the stream
//
// Chunks: the stream identifier (0xff, "sNaPpY") first and possibly again later; compressed
// data (0x00) and uncompressed data (0x01), each with the masked CRC-32C of its uncompressed
// bytes and at most 65,536 of them; padding (0xfe) and other skippable chunks (0x80 to 0xfd)
// are passed over; the reserved types 0x02 to 0x7f are errors. A checksum mismatch, an oversize
// or truncated chunk and a corrupt block are errors too, and the reader stays failed.
//
// The reader never reads beyond the chunk it is decoding, so the bytes after the framed
// stream's last chunk stay in the source.

#include "lib/std/errors/errors.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace nerova::platform::snappy {

/// A byte source. Read fills at most out.size() bytes and returns how many; 0 means the end
/// of the stream (never returned for a non-empty out otherwise).
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<size_t> Read(std::span<char> out) = 0;
};

/// The largest uncompressed size of one data chunk.
inline constexpr size_t kMaxChunkData = 65536;

/// Not safe for concurrent use. The source must outlive the reader.
class FramedReader final : public Source {
 public:
  explicit FramedReader(Source& source) : source_(source) {}

  // Source
  /// Uncompressed bytes; 0 when the framed stream ends cleanly at a chunk boundary.
  Result<size_t> Read(std::span<char> out) override;

 private:
  Result<bool> ReadFull(char* out, size_t size, bool atStart);
  Result<bool> NextChunk();
  Result<size_t> Fail(Error error);

  Source& source_;
  std::string chunk_;
  std::string data_;
  size_t offset_ = 0;
  bool sawIdentifier_ = false;
  std::optional<Error> failed_;
};

}  // namespace nerova::platform::snappy
