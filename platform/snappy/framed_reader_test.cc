// The framed reader: streams framed by Go reference code and by libsnappy, checksums, and
// malformed framing.

#include "platform/snappy/framed_reader.h"

#include "platform/snappy/crc32c.h"
#include "tests/support/go_reference.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::snappy {
namespace {

// A source over a text, giving at most maxChunk bytes per call and counting what it gave.
class TextSource final : public Source {
 public:
  // A maxChunk of 0 sets no limit. The text is only viewed, so it must outlive the source.
  explicit TextSource(std::string_view data, size_t maxChunk = 0) : data_(data), maxChunk_(maxChunk) {}
  Result<size_t> Read(std::span<char> out) override {
    // consumed_ never passes data_.size(), so the subtraction cannot wrap; at the end n is 0,
    // which the reader takes as the end of the stream.
    size_t n = std::min(out.size(), data_.size() - consumed_);
    if (maxChunk_ > 0) {
      n = std::min(n, maxChunk_);
    }
    std::memcpy(out.data(), data_.data() + consumed_, n);
    consumed_ += n;
    return n;
  }
  size_t Consumed() const { return consumed_; }

 private:
  std::string_view data_;
  size_t maxChunk_;
  size_t consumed_ = 0;
};

Result<std::string> ReadAll(std::string_view framed, size_t maxChunk = 0) {
  TextSource source(framed, maxChunk);
  FramedReader reader(source);
  std::string out;
  // Smaller than a full chunk, so the reader has to hand out one chunk over several calls.
  char buffer[1000];
  for (;;) {
    NEROVA_TRY(const size_t n, reader.Read(buffer));
    if (n == 0) {
      return out;
    }
    out.append(buffer, n);
  }
}

// Header(0x01, 9) gives 01 09 00 00. The length is written as passed, so callers include the
// checksum in it, and malformed cases can pass a wrong one.
std::string Header(uint8_t type, size_t length) {
  return std::string{static_cast<char>(type), static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                     static_cast<char>((length >> 16) & 0xff)};
}

std::string LittleEndian(uint32_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                     static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
}

// Ten bytes, four of header and six of text; the offsets in the corruption cases count from its
// end.
const std::string kIdentifier = Header(0xff, 6) + "sNaPpY";

std::string Uncompressed(std::string_view data) {
  // The 4 is the checksum in front of the data. No size limit is applied here, which lets a test
  // build an oversize chunk.
  return Header(0x01, data.size() + 4) + LittleEndian(MaskedCrc32c(data)) + std::string(data);
}

std::string Compressed(std::string_view data) {
  std::string block;
  ::snappy::Compress(data.data(), data.size(), &block);
  // The checksum is taken over data, not over block, because the reader compares it after
  // decompression.
  return Header(0x00, block.size() + 4) + LittleEndian(MaskedCrc32c(data)) + block;
}

// Deterministic text that compresses somewhat.
std::string Payload(size_t size) {
  std::string out;
  uint32_t x = 12345;
  while (out.size() < size) {
    // The unsigned product wraps modulo 2^32, so a given size yields the same text on each run,
    // and a shorter payload is a prefix of a longer one.
    x = x * 1103515245 + 12345;
    out += "key/" + std::to_string((x >> 8) % 1000) + "=" + std::string((x >> 20) % 7, 'v') + ";";
  }
  out.resize(size);
  return out;
}

// CRC-32C matches the published check value and continues across pieces.
TEST(Crc32c, KnownValues) {
  EXPECT_EQ(Crc32c("123456789"), 0xe3069283u);
  // With no bytes the two inversions in Crc32c cancel out, leaving 0.
  EXPECT_EQ(Crc32c(""), 0u);
  const std::string text = Payload(1001);
  // Cutting 1,001 bytes at 300 leaves tails of 4, 5 and 1 bytes after the eight-byte steps, so
  // both loops of Crc32c take part.
  EXPECT_EQ(Crc32c(text.substr(300), Crc32c(text.substr(0, 300))), Crc32c(text));
}

// A stream framed by the Go reference (uncompressed and literal-only compressed chunks,
// padding, a skippable chunk, repeated identifiers) reads back exactly, in any read sizes.
TEST(FramedReader, ReadsGoFramedStream) {
  NEROVA_REQUIRE_GO();
  // More than three full chunks (196,608 bytes), so the data must span at least four.
  const std::string payload = Payload(200000);
  auto framed = tests::RunGoReferenceFile("platform/snappy/testdata/frames.go", payload);
  ASSERT_TRUE(framed) << framed.error();
  // 0 lets the source fill each request; 3 splits even the four-byte header, so ReadFull has to
  // loop.
  for (const size_t chunk : {size_t{0}, size_t{3}}) {
    auto got = ReadAll(*framed, chunk);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == payload) << "chunked reads of " << chunk;
  }
}

// Chunks compressed by libsnappy, mixed with the other chunk kinds, read back exactly; the
// reader consumes no byte beyond the chunk it is delivering.
TEST(FramedReader, ReadsLibsnappyChunks) {
  const std::string a = Payload(kMaxChunkData);
  const std::string b = Payload(777);
  const std::string head = kIdentifier + Compressed(a);
  // Padding, an empty data chunk and a second identifier lie between a and b, so one Read call has
  // to pass over all three without returning 0, which would look like the end.
  const std::string framed = head + Header(0xfe, 3) + std::string(3, '\0') + Uncompressed("") + kIdentifier + Compressed(b) +
                             Header(0x99, 1) + "x" + Uncompressed("tail");
  auto got = ReadAll(framed);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == a + b + "tail");

  TextSource source(framed);
  FramedReader reader(source);
  std::string first(a.size(), '\0');
  size_t have = 0;
  // The span shrinks to what is still missing from a, so the loop stops before any call could need
  // the next chunk.
  while (have < first.size()) {
    auto n = reader.Read(std::span<char>(first.data() + have, first.size() - have));
    ASSERT_TRUE(n) << n.error();
    ASSERT_GT(*n, 0u);
    have += *n;
  }
  EXPECT_EQ(source.Consumed(), head.size()) << "read ahead of the chunk in use";
  EXPECT_TRUE(ReadAll("") && ReadAll("")->empty()) << "an empty stream ends cleanly";
}

struct BadCase {
  std::string_view name;
  // Owns its bytes, since TextSource only views them while the case runs.
  std::string framed;
  std::string_view expect;
};

// Corrupt checksums and malformed framing are errors, and the reader stays failed.
TEST(FramedReader, RejectsCorruptStreams) {
  std::string badCrc = kIdentifier + Uncompressed("hello");
  // Index 14, past ten bytes of identifier and four of header, is the first checksum byte; the
  // data stays intact.
  badCrc[kIdentifier.size() + 4] ^= 1;
  std::string badCompressedCrc = kIdentifier + Compressed(Payload(5000));
  badCompressedCrc[kIdentifier.size() + 5] ^= 0x40;
  std::string corruptBlock = kIdentifier + Compressed(Payload(5000));
  // Drops the last ten bytes, then writes a new header with the shorter length. With the old
  // header the reader would stop at an unexpected EOF and never reach decompression.
  corruptBlock.resize(corruptBlock.size() - 10);
  corruptBlock = kIdentifier + Header(0x00, corruptBlock.size() - kIdentifier.size() - 4) +
                 corruptBlock.substr(kIdentifier.size() + 4);
  // One byte over the limit. Uncompressed, the chunk length of 65,541 is refused; compressed, the
  // chunk is short enough and the size stated in the block is refused.
  const std::string big = Payload(kMaxChunkData + 1);
  const std::vector<BadCase> cases = {
      {"uncompressed checksum", badCrc, "checksum mismatch"},
      {"compressed checksum", badCompressedCrc, "checksum mismatch"},
      {"corrupt block", corruptBlock, "corrupt input"},
      {"reserved chunk type", kIdentifier + Header(0x02, 1) + "x", "unsupported chunk type 0x02"},
      {"data before identifier", Uncompressed("x"), "before the stream identifier"},
      {"bad identifier", Header(0xff, 6) + "sNaPpX", "bad stream identifier"},
      {"identifier of wrong size", Header(0xff, 5) + "sNaPp", "stream identifier of 5 bytes"},
      {"oversize uncompressed chunk", kIdentifier + Uncompressed(big), "data chunk of"},
      {"oversize block", kIdentifier + Compressed(big), "uncompressed"},
      {"chunk shorter than its checksum", kIdentifier + Header(0x01, 3) + "abc", "data chunk of 3 bytes"},
      {"truncated chunk", (kIdentifier + Uncompressed("hello")).substr(0, kIdentifier.size() + 8), "unexpected EOF"},
      {"truncated header", kIdentifier + Header(0x01, 9).substr(0, 2), "unexpected EOF"},
      {"truncated skippable", kIdentifier + Header(0x80, 100) + "short", "unexpected EOF"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TextSource source(c.framed);
    FramedReader reader(source);
    std::string out;
    char buffer[4096];
    Result<size_t> n = size_t{0};
    do {
      n = reader.Read(buffer);
    } while (n && *n > 0);
    // The loop also stops at a clean end, so this is what demands an error.
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().Message().find(c.expect), std::string::npos) << n.error();
    EXPECT_FALSE(reader.Read(buffer)) << "stays failed";
  }
}

}  // namespace
}  // namespace nerova::platform::snappy
