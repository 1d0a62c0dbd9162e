// Differential tests: our digests, FNV hashes and encodings against Go's standard library on
// a generated corpus (lib/std/hash/testdata/reference.go answers the same questions).

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/std/hash/digest.h"
#include "lib/std/hash/encoding.h"
#include "lib/std/hash/fnv.h"
#include "tests/support/go_reference.h"
#include "tests/support/text.h"

namespace nerova::stdx::hash {
namespace {

constexpr std::string_view kProgram = "lib/std/hash/testdata/reference.go";

// Each byte takes one draw, so the result depends on how far the generator has advanced;
// reordering calls changes the corpus built from it.
std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) {
    c = static_cast<char>(rng() & 0xff);
  }
  return out;
}

// Stands in for an empty field, so that a space-separated result line keeps its field count even
// for empty input.
std::string OrDash(std::string s) { return s.empty() ? "-" : s; }

// Pads with leading zeros to a fixed 8 digits: the FNV-1 hash of "a" prints as 050c5d7e, not
// 50c5d7e.
std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

std::string Hex64(uint64_t v) {
  char buf[24];
  // The cast makes the argument match %llx on platforms where uint64_t is unsigned long.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Joins twelve fields into one line that is compared whole with the reference's line, so their
// order and separators are part of the format. Only the last four can be empty and need OrDash.
std::string OurSums(std::string_view data) {
  return HexEncode(Sha1(data)) + " " + HexEncode(Sha224(data)) + " " + HexEncode(Sha256(data)) + " " +
         HexEncode(Md5(data)) + " " + Hex32(Fnv32(data)) + " " + Hex32(Fnv32a(data)) + " " + Hex64(Fnv64(data)) + " " +
         Hex64(Fnv64a(data)) + " " + OrDash(Base32RawEncode(data)) + " " + OrDash(Base64RawUrlEncode(data)) + " " +
         OrDash(Base64Encode(data)) + " " + OrDash(HexEncode(data));
}

// Reduces a decoder's result to one comparable line: "ok " and the bytes in hex, or "err" with or
// without the offset. Any other kind of error gets a text that does not start with "err", so it is
// not counted as a rejection.
std::string OurDecode(const Result<std::string>& got, bool withOffset) {
  if (got) {
    return "ok " + HexEncode(*got);
  }
  const auto* corrupt = errors::As<CorruptInputError>(got.error());
  if (corrupt == nullptr) {
    return "unexpected error: " + got.error().Message();
  }
  return withOffset ? "err " + std::to_string(corrupt->Offset()) : "err";
}

// Inputs for the hash functions: every length up to 80, a few long ones, some plain text.
std::vector<std::string> SumCorpus() {
  // The fixed seed makes every run hash the same inputs, so a failure can be repeated.
  std::mt19937 rng(20240601);
  std::vector<std::string> corpus = {"abc", "hello, world\n", std::string(1, '\0'), "node-1.cluster.local"};
  // These digests work on 64-byte blocks and append an 8-byte length, so the run of lengths
  // crosses both 55 to 56, where padding spills into another block, and 63 to 65.
  for (size_t n = 0; n <= 80; ++n) {
    corpus.push_back(RandomBytes(rng, n));
  }
  // The first three lengths straddle the end of the second 64-byte block.
  for (size_t n : {127u, 128u, 129u, 1000u, 4097u}) {
    corpus.push_back(RandomBytes(rng, n));
  }
  return corpus;
}

// Texts for a decoder: valid encodings and damaged copies of them (characters replaced,
// inserted or deleted, padding and line breaks added, cut short).
std::vector<std::string> DecodeCorpus(std::string (*encode)(std::string_view), unsigned seed) {
  // Pieces that are valid in some alphabets and foreign to others: "-" and "_" belong to URL-safe
  // base64, "+" and "/" to the standard one, while "1", "8" and "0" lie outside base32.
  static const std::string kPool[] = {"=", "==", "\n", "\r\n", "-",    "_", "+", "/", "a", "Z",
                                      "1", "8",  "0",  "!",    "\x80", " ", "g", "G", "7"};
  std::mt19937 rng(seed);
  std::vector<std::string> corpus;
  // Lengths 0 to 40 cover every remainder of the 3-byte and 5-byte groups several times. Each adds
  // one valid text and six edited copies, 287 texts in all.
  for (size_t n = 0; n <= 40; ++n) {
    const std::string valid = encode(RandomBytes(rng, n));
    corpus.push_back(valid);
    for (int k = 0; k < 6; ++k) {
      std::string text = valid;
      const std::string& piece = kPool[rng() % std::size(kPool)];
      // May equal the text's length, which lets an insertion land at the very end; the replace and
      // delete cases must therefore check it.
      const size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      switch (rng() % 5) {
        case 0:
          // At the end of the text there is nothing to replace. Without this check replace would
          // append, which is case 3's job; the copy stays valid instead.
          if (at < text.size()) {
            text.replace(at, 1, piece);
          }
          break;
        case 1:
          text.insert(at, piece);
          break;
        case 2:
          if (at < text.size()) {
            text.erase(at, 1);
          }
          break;
        case 3:
          text += piece;
          break;
        case 4:
          text.resize(at);
          break;
      }
      corpus.push_back(text);
    }
  }
  return corpus;
}

// The number of characters a decoder sees (line breaks are skipped).
size_t SignificantLength(std::string_view text) {
  size_t n = 0;
  for (const char c : text) {
    n += (c != '\n' && c != '\r') ? 1 : 0;
  }
  return n;
}

// SHA-1, SHA-224, SHA-256, MD5, the four FNV hashes and every encoder match Go byte for byte.
TEST(HashGoReference, SumsAndEncodingsMatchGo) {
  NEROVA_REQUIRE_GO();
  const std::vector<std::string> corpus = SumCorpus();
  std::string request;
  for (const std::string& input : corpus) {
    // Sending the input as hex keeps its own newlines and zero bytes from breaking the
    // one-request-per-line format.
    request += "sum " + HexEncode(input) + "\n";
  }
  // The whole corpus goes through in one call, and answers are matched to inputs by position.
  Result<std::string> goOut = tests::RunGoReferenceFile(kProgram, request);
  ASSERT_TRUE(goOut) << goOut.error();
  const std::vector<std::string> want = tests::SplitLines(*goOut);
  // Must stop the test here, because the loop below indexes want by corpus position.
  ASSERT_EQ(want.size(), corpus.size());
  for (size_t i = 0; i < corpus.size(); ++i) {
    EXPECT_EQ(OurSums(corpus[i]), want[i]) << "input (hex) " << HexEncode(corpus[i]);
  }
}

// Each decoder accepts what Go accepts, with the same bytes, and rejects the rest at the same
// offset; the one deliberate difference is base32 with an impossible remainder.
TEST(HashGoReference, DecodersMatchGo) {
  NEROVA_REQUIRE_GO();
  struct Decoder {
    std::string_view op;
    std::string (*encode)(std::string_view);
    Result<std::string> (*decode)(std::string_view);
    // False for hex, where only the fact of rejection is compared and not its position.
    bool withOffset;
  };
  const Decoder kDecoders[] = {
      {"b32d", [](std::string_view d) { return Base32RawEncode(d); }, Base32RawDecode, true},
      {"b64d", [](std::string_view d) { return Base64Encode(d); }, Base64Decode, true},
      {"b64urld", [](std::string_view d) { return Base64RawUrlEncode(d); }, Base64RawUrlDecode, true},
      {"hexd", [](std::string_view d) { return HexEncode(d); }, HexDecode, false},
  };
  for (const Decoder& d : kDecoders) {
    SCOPED_TRACE(std::string(d.op));
    // The seed comes from the length of the operation name: 4 letters give 31676 and 7 give 55433.
    // Decoders with equal seeds still get different texts, since each corpus starts from its own
    // encoder.
    const std::vector<std::string> corpus = DecodeCorpus(d.encode, static_cast<unsigned>(d.op.size()) * 7919u);
    std::string request;
    for (const std::string& text : corpus) {
      request += std::string(d.op) + " " + HexEncode(text) + "\n";
    }
    Result<std::string> goOut = tests::RunGoReferenceFile(kProgram, request);
    ASSERT_TRUE(goOut) << goOut.error();
    const std::vector<std::string> want = tests::SplitLines(*goOut);
    ASSERT_EQ(want.size(), corpus.size());
    int rejected = 0;
    for (size_t i = 0; i < corpus.size(); ++i) {
      const std::string ours = OurDecode(d.decode(corpus[i]), d.withOffset);
      rejected += ours.starts_with("err") ? 1 : 0;
      const size_t remainder = SignificantLength(corpus[i]) % 8;
      // These remainders leave at least a whole character's worth of spare bits: 1 character has 5
      // bits and no byte, 3 have 15 bits with 7 spare, and 6 have 30 bits with 6 spare. The
      // exception applies only where Go accepted the text; if Go rejected it too, the ordinary
      // comparison below still checks the offset.
      if (d.op == "b32d" && want[i].starts_with("ok") && (remainder == 1 || remainder == 3 || remainder == 6)) {
        EXPECT_TRUE(ours.starts_with("err")) << "a cut-short base32 text must be rejected: " << HexEncode(corpus[i]);
        continue;
      }
      EXPECT_EQ(ours, want[i]) << "input (hex) " << HexEncode(corpus[i]);
    }
    // Guards against a change to the corpus that leaves nearly every text valid, in which case the
    // comparisons would pass without testing the error paths.
    EXPECT_GT(rejected, 20) << "the corpus must exercise rejections";
  }
}

}  // namespace
}  // namespace nerova::stdx::hash
