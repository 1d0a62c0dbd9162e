/*
 * Checks the digest functions in two ways: against fixed hexadecimal digests for a table of
 * messages, and by comparing the span overloads with the text overloads on the same bytes. The
 * table test passes each raw digest through HexEncode, so it depends on the hex encoder as well.
 * The second test compares raw digest arrays directly and needs no expected values of its own.
 */
#include "lib/std/hash/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lib/std/hash/encoding.h"

namespace nerova::stdx::hash {
namespace {

// One message with its expected digests in lower-case hex, the letter case HexEncode produces;
// upper-case text here would fail the comparison.
struct DigestCase {
  std::string_view name;
  // Owns its text, unlike the views beside it, because the million-character message is built at
  // run time and a view of that temporary would dangle.
  std::string input;
  std::string_view sha1, sha224, sha256, sha3_256, md5;
};

// FIPS 180-4 / FIPS 202 example messages and the RFC 1321 test suite.
const DigestCase kCases[] = {
    {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a", "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532", "900150983cd24fb0d6963f7d28e17f72"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376", "8215ef0796a20bcaaae116d3876c664a"},
    {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1", "7707d6ae4e027c70eea2a935c2296f21"},
    {"message digest", "message digest", "c12252ceda8be8994d5fa0290a47231c1d16aae3",
     "2cb21c83ae2f004de7e81c3c7019cbcb65b71ab656b22d6d0c39b8eb",
     "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650",
     "edcdb2069366e75243860c18c3a11465eca34bce6143d30c8665cefcfd32bffd", "f96b697d7cb7938d525a2f31aaf161d0"},
};

// Every algorithm gives the published digest for each message.
TEST(Digest, KnownVectors) {
  for (const DigestCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(Sha1(c.input)), c.sha1);
    EXPECT_EQ(HexEncode(Sha224(c.input)), c.sha224);
    EXPECT_EQ(HexEncode(Sha256(c.input)), c.sha256);
    EXPECT_EQ(HexEncode(Sha3_256(c.input)), c.sha3_256);
    EXPECT_EQ(HexEncode(Md5(c.input)), c.md5);
  }
}

// Bytes given as a span hash the same as the same bytes given as text, including bytes that
// are not valid characters and a zero byte.
TEST(Digest, SpanAndTextAgree) {
  const Sha256Digest inner = Sha256("abc");
  // The length is passed explicitly because this digest holds a zero byte (it ends f2 00 15 ad),
  // where a conversion from a plain char pointer would end the string early.
  const std::string asText(reinterpret_cast<const char*>(inner.data()), inner.size());
  // The array converts to a span and the string to a text view, so the two sides call different
  // overloads on the same 32 bytes.
  EXPECT_EQ(Sha256(inner), Sha256(asText));
  EXPECT_EQ(Sha3_256(inner), Sha3_256(asText));
  EXPECT_EQ(Md5(std::span<const uint8_t>()), Md5(""));
  // The explicit 3 keeps the zero byte and the "b" in the view; built from the literal alone, it
  // would be just "a" and the test would fail.
  EXPECT_NE(Sha1(std::string_view("a\0b", 3)), Sha1("a")) << "hashing must not stop at a zero byte";
}

}  // namespace
}  // namespace nerova::stdx::hash
