#include "lib/std/hash/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nerova::stdx::hash {
namespace {

struct EncodeCase {
  std::string_view input, hex, base32, base64, base64Url;
};

// RFC 4648 section 10 vectors (base32 without its padding), plus bytes that differ between
// the standard and the URL-safe alphabets.
constexpr EncodeCase kEncodeCases[] = {
    {"", "", "", "", ""},
    {"f", "66", "MY", "Zg==", "Zg"},
    {"fo", "666f", "MZXQ", "Zm8=", "Zm8"},
    {"foo", "666f6f", "MZXW6", "Zm9v", "Zm9v"},
    {"foob", "666f6f62", "MZXW6YQ", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "666f6f6261", "MZXW6YTB", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "666f6f626172", "MZXW6YTBOI", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "fbffbf", "7P736", "+/+/", "-_-_"},
};

// Each encoder gives the RFC text, and each decoder gives the input back.
TEST(Encoding, KnownVectorsRoundTrip) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(HexEncode(c.input), c.hex);
    EXPECT_EQ(Base32RawEncode(c.input), c.base32);
    EXPECT_EQ(Base64Encode(c.input), c.base64);
    EXPECT_EQ(Base64RawUrlEncode(c.input), c.base64Url);
    EXPECT_EQ(HexDecode(c.hex).value_or("<error>"), c.input);
    EXPECT_EQ(Base32RawDecode(c.base32).value_or("<error>"), c.input);
    EXPECT_EQ(Base64Decode(c.base64).value_or("<error>"), c.input);
    EXPECT_EQ(Base64RawUrlDecode(c.base64Url).value_or("<error>"), c.input);
  }
}

// Every byte value survives every encoding, and the span overloads agree with the text ones.
TEST(Encoding, AllBytesRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(all.data()), all.size());
  EXPECT_EQ(HexEncode(bytes), HexEncode(all));
  EXPECT_EQ(Base32RawEncode(bytes), Base32RawEncode(all));
  EXPECT_EQ(Base64Encode(bytes), Base64Encode(all));
  EXPECT_EQ(Base64RawUrlEncode(bytes), Base64RawUrlEncode(all));
  for (size_t len = 0; len <= all.size(); len += 37) {
    const std::string_view part = std::string_view(all).substr(0, len);
    EXPECT_EQ(HexDecode(HexEncode(part)).value_or("<error>"), part);
    EXPECT_EQ(Base32RawDecode(Base32RawEncode(part)).value_or("<error>"), part);
    EXPECT_EQ(Base64Decode(Base64Encode(part)).value_or("<error>"), part);
    EXPECT_EQ(Base64RawUrlDecode(Base64RawUrlEncode(part)).value_or("<error>"), part);
  }
}

enum class Codec { kHex, kBase32, kBase64, kBase64Url };

Result<std::string> DecodeWith(Codec codec, std::string_view text) {
  switch (codec) {
    case Codec::kHex:
      return HexDecode(text);
    case Codec::kBase32:
      return Base32RawDecode(text);
    case Codec::kBase64:
      return Base64Decode(text);
    case Codec::kBase64Url:
      return Base64RawUrlDecode(text);
  }
  return Error::New("unknown codec");
}

struct DecodeCase {
  Codec codec;
  std::string_view text;
  std::string_view decoded;  // when ok
  int offset;                // -1 when the text decodes
};

// Accepted oddities (line breaks, either hex case, spare bits) and rejected texts with the
// offset Go's decoders report.
constexpr DecodeCase kDecodeCases[] = {
    {Codec::kHex, "AbCd", "\xab\xcd", -1},
    {Codec::kHex, "abc", "", 3},
    {Codec::kHex, "zz1", "", 0},
    {Codec::kHex, "a1z", "", 2},
    {Codec::kBase64, "QQ==\n", "A", -1},
    {Codec::kBase64, "QQ=\r\n=", "A", -1},
    {Codec::kBase64, "QR==", "A", -1},  // spare bits ignored
    {Codec::kBase64, "QUI", "", 0},     // padding required
    {Codec::kBase64, "Q\nQ", "", 1},
    {Codec::kBase64, "QQ=", "", 3},
    {Codec::kBase64, "QQ=a", "", 2},
    {Codec::kBase64, "QQ=\na", "", 3},
    {Codec::kBase64, "Q===", "", 1},
    {Codec::kBase64, "QQ==QQ==", "", 4},
    {Codec::kBase64, "QUJDQQ=", "", 7},
    {Codec::kBase64, "Q-==", "", 1},  // URL-safe character in the standard alphabet
    {Codec::kBase64Url, "Q-_a", "\x43\xef\xda", -1},
    {Codec::kBase64Url, "QQ==", "", 2},  // no padding in the raw form
    {Codec::kBase64Url, "QUJDQ", "", 4},
    {Codec::kBase64Url, "Q+", "", 1},
    {Codec::kBase32, "MZ\nXW6", "foo", -1},
    {Codec::kBase32, "mzxw6", "", 0},  // lower case is not the standard alphabet
    {Codec::kBase32, "MZ=", "", 2},
    {Codec::kBase32, "MZ1", "", 2},
    // Impossible remainders: rejected rather than silently dropped.
    {Codec::kBase32, "M", "", 0},
    {Codec::kBase32, "MZX", "", 0},
    {Codec::kBase32, "MZXW6Y", "", 0},
    {Codec::kBase32, "MZXW6YTBO", "", 8},
};

// Decoders accept exactly the forms above and name the offending byte.
TEST(Encoding, DecodeAcceptsAndRejects) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(std::string(c.text));
    Result<std::string> got = DecodeWith(c.codec, c.text);
    if (c.offset < 0) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.decoded);
      continue;
    }
    ASSERT_FALSE(got) << "decoded to " << HexEncode(*got);
    const auto* corrupt = errors::As<CorruptInputError>(got.error());
    ASSERT_NE(corrupt, nullptr) << got.error();
    EXPECT_EQ(corrupt->Offset(), static_cast<size_t>(c.offset)) << got.error();
  }
  EXPECT_EQ(Base64Decode("QQ=").error().Message(), "illegal base64 data at input byte 3");
  EXPECT_EQ(HexDecode("abc").error().Message(), "illegal hex data at input byte 3: odd length");
}

}  // namespace
}  // namespace nerova::stdx::hash
