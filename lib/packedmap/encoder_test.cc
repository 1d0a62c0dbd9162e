#include "lib/packedmap/encoder.h"

#include "lib/packedmap/packed_map_testing.h"
#include "lib/std/json/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>

namespace nerova::packedmap {
namespace {

using fixtures::Compressible;
using fixtures::Incompressible;
using fixtures::Rules;
using fixtures::RulesPtr;
using fixtures::SnappyJson;
using fixtures::StringEncoder;

using SnappyString = SnappyEncoderWrapper<std::string, StringEncoder>;

// The JSON encoder writes the codec's form, maps null to a null pointer and back, and decodes
// into a new record each time.
TEST(JSONEncoder, PointerValues) {
  const JSONEncoder<RulesPtr> encoder;
  auto rules = std::make_shared<Rules>(Rules{"r1", std::vector<int32_t>{80, 443}, "", 0.5});
  Result<std::string> text = encoder.Pack(rules);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({"name":"r1","ports":[80,443],"weight":0.5})");

  Result<std::string> null = encoder.Pack(nullptr);
  ASSERT_TRUE(null) << null.error();
  EXPECT_EQ(*null, "null");
  Result<RulesPtr> none = encoder.Unpack("null");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, nullptr);

  Result<RulesPtr> back = encoder.Unpack(*text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_NE(*back, nullptr);
  EXPECT_NE(back->get(), rules.get()) << "a new record";
  EXPECT_EQ(**back, *rules);
}

// Values the writer refuses and texts the reader refuses give errors with the fixed prefixes
// that keep the codec's error as their cause.
TEST(JSONEncoder, FailuresNameTheDirection) {
  const JSONEncoder<RulesPtr> encoder;
  auto bad = std::make_shared<Rules>(Rules{"nan", std::nullopt, "", std::nan("")});
  Result<std::string> packed = encoder.Pack(bad);
  ASSERT_FALSE(packed);
  EXPECT_TRUE(packed.error().Message().starts_with("failed to pack value as JSON: ")) << packed.error();
  EXPECT_NE(errors::As<stdx::json::UnsupportedValueError>(packed.error()), nullptr);

  for (std::string_view text : {"", "{", "not json", R"({"name":7})", "[1,2]"}) {
    SCOPED_TRACE(text);
    Result<RulesPtr> value = encoder.Unpack(std::string(text));
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().Message().starts_with("failed to unpack value as JSON: ")) << value.error();
  }
  // Plain (non-pointer) values take the same path.
  Result<Rules> plain = JSONEncoder<Rules>().Unpack("{\"name\":");
  ASSERT_FALSE(plain);
  EXPECT_NE(errors::As<stdx::json::SyntaxError>(plain.error()), nullptr);
}

// Strings of every size around the 16384-byte scratch area, compressible or not, come back
// byte for byte, and the packed form is exactly the compressed length.
TEST(SnappyEncoderWrapper, RoundTripsAroundTheScratchSize) {
  const SnappyString encoder;
  const size_t kSizes[] = {0, 1, 100, 14000, 14030, 16383, 16384, 16385, 20000, 100000, 1 << 20};
  for (size_t size : kSizes) {
    for (bool compressible : {false, true}) {
      SCOPED_TRACE(testing::Message() << size << (compressible ? " compressible" : " incompressible"));
      const std::string raw = compressible ? Compressible(size) : Incompressible(size, static_cast<uint32_t>(size));
      Result<std::string> packed = encoder.Pack(raw);
      ASSERT_TRUE(packed) << packed.error();
      EXPECT_LT(packed->capacity() - packed->size(), 64u) << "no oversized buffer kept";
      if (compressible && size >= 1000) {
        EXPECT_LT(packed->size(), size / 4);
      }
      Result<std::string> back = encoder.Unpack(*packed);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, raw);
    }
  }
}

// A block written by hand in the Snappy block format decodes, so packed forms are real Snappy.
TEST(SnappyEncoderWrapper, ReadsTheBlockFormat) {
  const SnappyString encoder;
  // Length 5, then one literal of 5 bytes (tag (5-1)<<2).
  Result<std::string> literal = encoder.Unpack(std::string("\x05\x10hello", 7));
  ASSERT_TRUE(literal) << literal.error();
  EXPECT_EQ(*literal, "hello");
  // Length 8: literal "ab", then a copy of 6 bytes at offset 2 (tag 1-byte-offset, len 6).
  Result<std::string> copy = encoder.Unpack(std::string("\x08\x04" "ab" "\x09\x02", 6));
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, "abababab");
}

// Bytes that are not a valid Snappy block give CorruptInputError ("snappy: corrupt input"),
// including headers that claim far more output than the block holds.
TEST(SnappyEncoderWrapper, CorruptBlocksAreErrors) {
  const SnappyString encoder;
  const std::string kBlocks[] = {
      std::string(),                                   // no header at all
      std::string("\xff\xff\xff\xff\xff\xff", 6),      // length varint runs too long
      std::string("\x05\x10hel", 5),                   // literal cut short
      std::string("\x04\x01\x01", 3),                  // copy before any output
      std::string("\x03\x10hello", 7),                 // literal longer than the stated length
      std::string("\x06\x10hello", 7),                 // stated length never reached
      std::string("\xff\xff\xff\xff\x0f\x00x", 7),     // claims 4 GiB
      std::string("\x80\x80\x40\x0c" "abcd", 8),       // claims 1 MiB, holds 4 bytes
      "this is not snappy at all",
  };
  for (const std::string& block : kBlocks) {
    SCOPED_TRACE(testing::PrintToString(block));
    Result<std::string> out = encoder.Unpack(block);
    ASSERT_FALSE(out) << "decoded to " << out->size() << " bytes";
    EXPECT_NE(errors::As<CorruptInputError>(out.error()), nullptr);
    EXPECT_EQ(out.error().Message(), "snappy: corrupt input");
  }
}

// Every strict prefix of real packed forms, small and above 16 KiB, is reported as corrupt.
TEST(SnappyEncoderWrapper, TruncatedBlocksAreErrors) {
  const SnappyString encoder;
  for (const std::string& raw : {Compressible(3000), Incompressible(40000, 7), Compressible(70000)}) {
    Result<std::string> packed = encoder.Pack(raw);
    ASSERT_TRUE(packed) << packed.error();
    const size_t step = packed->size() > 5000 ? 97 : 1;
    for (size_t cut = 0; cut < packed->size(); cut += step) {
      Result<std::string> out = encoder.Unpack(packed->substr(0, cut));
      ASSERT_FALSE(out) << "prefix of " << cut << " of " << packed->size() << " bytes decoded";
      EXPECT_NE(errors::As<CorruptInputError>(out.error()), nullptr);
    }
  }
}

// A string longer than a block's 32-bit length header can state is refused: the compressor would
// write a block whose header claims only the low 32 bits of the length, so it could never be
// unpacked. The bytes are read-only zero pages that the check refuses before reading.
TEST(SnappyEncoderWrapper, RefusesStringsBeyondTheBlockFormat) {
  const size_t kLength = (size_t{1} << 32) + 10;
  void* pages = mmap(nullptr, kLength, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) {
    GTEST_SKIP() << "cannot map 4 GiB of address space";
  }
  Result<std::string> packed = internal::SnappyCompress(std::string_view(static_cast<const char*>(pages), kLength));
  munmap(pages, kLength);
  ASSERT_FALSE(packed) << "packed into " << packed->size() << " bytes";
  EXPECT_EQ(packed.error().Message(),
            "snappy: decoded block is too large (4294967306 bytes; a block holds at most 4294967295)");
}

// Decompressed bytes that are not JSON give the JSON encoder's error through the wrapper.
TEST(SnappyEncoderWrapper, JsonErrorsPassThrough) {
  const SnappyJson encoder;
  Result<std::string> packed = SnappyString().Pack("{\"name\": oops}");
  ASSERT_TRUE(packed) << packed.error();
  Result<RulesPtr> value = encoder.Unpack(*packed);
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().Message().starts_with("failed to unpack value as JSON: ")) << value.error();
}

}  // namespace
}  // namespace nerova::packedmap
