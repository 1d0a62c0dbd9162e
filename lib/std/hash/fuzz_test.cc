// Bounded, deterministic fuzzing of the decoders: hostile hex, base32 and base64 texts must
// fail cleanly with an offset inside the text, or decode to bytes that encode and read back
// unchanged; nothing may crash, hang or trip the sanitizers.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "lib/std/hash/encoding.h"

namespace nerova::stdx::hash {
namespace {

struct FuzzCodec {
  std::string_view name;
  std::string (*encode)(std::string_view);
  Result<std::string> (*decode)(std::string_view);
};

const FuzzCodec kCodecs[] = {
    {"hex", [](std::string_view d) { return HexEncode(d); }, HexDecode},
    {"base32", [](std::string_view d) { return Base32RawEncode(d); }, Base32RawDecode},
    {"base64", [](std::string_view d) { return Base64Encode(d); }, Base64Decode},
    {"base64url", [](std::string_view d) { return Base64RawUrlEncode(d); }, Base64RawUrlDecode},
};

// Encodings of random bytes, damaged by one to four edits with characters that each alphabet
// treats differently; accepted texts give bytes that survive a round trip.
TEST(EncodingFuzz, DecodersSurviveMutations) {
  static const std::string_view kPieces[] = {"=", "==", "===", "\n", "\r\n", "\r", "-", "_", "+", "/", "A",
                                             "z", "0", "9", "1", "8", " ", "\xff", "\x80", std::string_view("\0", 1)};
  std::mt19937_64 rng(4648);
  for (const FuzzCodec& codec : kCodecs) {
    SCOPED_TRACE(std::string(codec.name));
    for (int i = 0; i < 2500; ++i) {
      std::string data(rng() % 24, '\0');
      for (char& c : data) {
        c = static_cast<char>(rng());
      }
      std::string text = codec.encode(data);
      for (uint64_t edits = 1 + rng() % 4; edits > 0; --edits) {
        const size_t at = rng() % (text.size() + 1);
        const std::string_view piece = kPieces[rng() % std::size(kPieces)];
        switch (rng() % 4) {
          case 0:
            text.insert(at, piece);
            break;
          case 1:
            text.erase(at, 1 + rng() % 2);
            break;
          case 2:
            text.replace(at, 1, piece);
            break;
          case 3:
            text.resize(at);
            break;
        }
      }
      const Result<std::string> decoded = codec.decode(text);
      if (!decoded) {
        const auto* corrupt = errors::As<CorruptInputError>(decoded.error());
        ASSERT_NE(corrupt, nullptr) << decoded.error();
        EXPECT_LE(corrupt->Offset(), text.size());
        continue;
      }
      EXPECT_EQ(codec.decode(codec.encode(*decoded)).value_or("<error>"), *decoded) << HexEncode(text);
    }
  }
}

// Line breaks anywhere in a base32 or base64 text, the padding included, are skipped.
TEST(EncodingFuzz, LineBreaksAnywhereAreSkipped) {
  std::mt19937_64 rng(76);
  for (const FuzzCodec& codec : kCodecs) {
    if (codec.name == "hex") {
      continue;
    }
    SCOPED_TRACE(std::string(codec.name));
    for (int i = 0; i < 1000; ++i) {
      std::string data(rng() % 24, '\0');
      for (char& c : data) {
        c = static_cast<char>(rng());
      }
      std::string text = codec.encode(data);
      for (uint64_t breaks = rng() % 5; breaks > 0; --breaks) {
        text.insert(rng() % (text.size() + 1), rng() % 2 ? "\n" : "\r\n");
      }
      EXPECT_EQ(codec.decode(text).value_or("<error>"), data) << HexEncode(text);
    }
  }
}

}  // namespace
}  // namespace nerova::stdx::hash
