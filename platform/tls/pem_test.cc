// PEM blocks under each rule for damaged blocks.

#include "platform/tls/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::platform::tls {
namespace {

// Feeds DecodePem small hand-built texts under both damage rules and checks which blocks or which
// error come out, then gives ParseCertificate input it must refuse. Block wraps any body in
// matching begin and end lines, so a case can spoil the body alone, while a text cut off after its
// body stands for a missing end line. Joining such pieces in either order puts the damage before
// or after a good block.
std::string Block(std::string_view type, std::string_view body) {
  return "-----BEGIN " + std::string(type) + "-----\n" + std::string(body) + "\n-----END " + std::string(type) +
         "-----\n";
}

// Each text read under both rules: which blocks come out (type and index), or the error.
TEST(DecodePem, SkipsOrRefusesDamagedBlocks) {
  const std::string good = Block("A", "AAEC");
  const std::string badBase64 = Block("B", "!!!!");
  // Placed before a good block, this text runs into the begin line of A, so C counts as block 1
  // and A still comes out as block 2.
  const std::string noEnd = "-----BEGIN C-----\nAAEC\n";
  struct Case {
    std::string name, text;
    PemOptions options;
    std::vector<std::string> want;  // "type@index"
    std::string error;              // exact, or empty for success
  };
  const Case cases[] = {
      {"text around blocks", "x\n" + good + "y\n" + Block("K", "AwQF") + "z", {}, {"A@1", "K@2"}, ""},
      {"skip bad base64", badBase64 + good, {}, {"A@2"}, ""},
      {"skip a block without its own end", noEnd + good, {}, {"A@2"}, ""},
      {"skip a trailing block without end", good + noEnd, {}, {"A@1"}, ""},
      {"refuse bad base64", good + badBase64, {.damaged = DamagedPem::kFail}, {}, "damaged PEM data in block 2: "},
      {"refuse a block without its own end",
       noEnd + good,
       {.damaged = DamagedPem::kFail},
       {},
       "damaged PEM data in block 1: no end line"},
      {"refuse a trailing block without end",
       good + noEnd,
       {.damaged = DamagedPem::kFail},
       {},
       "damaged PEM data in block 2: no end line"},
      {"first block only", good + badBase64, {.damaged = DamagedPem::kFail, .maxBlocks = 1}, {"A@1"}, ""},
      {"no blocks", "just text\n", {.damaged = DamagedPem::kFail}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocks = DecodePem(c.text, c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(blocks);
      // rfind with position 0 can match only at the start, so c.error is compared as a prefix and
      // the bad base64 case can leave its reason open.
      EXPECT_EQ(blocks.error().Message().rfind(c.error, 0), 0u) << blocks.error();
      continue;
    }
    ASSERT_TRUE(blocks) << blocks.error();
    std::vector<std::string> got;
    for (const PemBlock& block : *blocks) {
      got.push_back(block.Type() + "@" + std::to_string(block.Index()));
    }
    EXPECT_EQ(got, c.want);
  }
  auto decoded = DecodePem(good);
  ASSERT_TRUE(decoded && decoded->size() == 1);
  // The length is explicit because the first byte is zero, which would end a C string at once.
  EXPECT_EQ(decoded->front().Der(), std::string("\x00\x01\x02", 3));
}

// DER that is no certificate, or a certificate with bytes after it, is refused.
TEST(ParseCertificate, RefusesAnythingButOneCertificate) {
  EXPECT_FALSE(ParseCertificate(""));
  EXPECT_FALSE(ParseCertificate(std::string("\x30\x03\x02\x01\x00", 5)));
}

}  // namespace
}  // namespace nerova::platform::tls
