/*
 * Checks ParseCidr, ParseAddress and the texts they print against a Go program over 4006 candidate
 * texts. Candidates makes the list, the test sends it in one run, and the answers are read back in
 * the same order.
 */
#include "platform/cni/ip.h"

#include "lib/std/hash/encoding.h"
#include "tests/support/go_reference.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::platform::cni {
namespace {

// Address texts built from random groups, zero runs, IPv4 tails and prefixes, then mutated.
std::vector<std::string> Candidates() {
  // A fixed seed with plain "%" gives the same texts on every run and platform, so a mismatch can
  // be repeated.
  std::mt19937 random(4242);
  const std::vector<std::string> groups = {"0", "00", "000", "0000", "1", "ffff", "FFFF", "abcd", "12345", "g", ""};
  const std::vector<std::string> v4 = {"1.2.3.4", "0.0.0.0", "255.255.255.255", "256.1.1.1", "01.2.3.4", "1.2.3",
                                       "1.2.3.4.5", "10.0.0.1"};
  const std::vector<std::string> prefixes = {"", "/0", "/8", "/24", "/32", "/33", "/64", "/96", "/100", "/120",
                                             "/128", "/129", "/024", "/-1", "/", "/1a"};
  std::vector<std::string> out = {"::", "::1", "1::", "::ffff:1.2.3.4", "fe80::1%eth0", "1:2:3:4:5:6:7:8"};
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    if (random() % 4 == 0) {
      text = v4[random() % v4.size()];
    } else {
      const int count = 1 + static_cast<int>(random() % 9);
      // Ranges from -1 to count, and both ends match no group. With count 3, two of the five
      // values give a text without "::".
      const int ellipsis = static_cast<int>(random() % (count + 2)) - 1;
      for (int g = 0; g < count; ++g) {
        if (g == ellipsis) {
          text += "::";
        } else if (g > 0) {
          text += ":";
        }
        text += random() % 10 == 0 ? v4[random() % v4.size()] : groups[random() % groups.size()];
      }
    }
    text += prefixes[random() % prefixes.size()];
    // An empty text has no position to erase, and "% 0" would be undefined.
    if (random() % 5 == 0 && !text.empty()) {
      text.erase(random() % text.size(), 1);
    }
    out.push_back(text);
  }
  return out;
}

// Addresses and CIDRs are accepted, refused and printed exactly as Go's net package does.
TEST(IpText, SameAsGo) {
  NEROVA_REQUIRE_GO();
  const std::vector<std::string> candidates = Candidates();
  std::string input;
  for (const std::string& text : candidates) {
    // Hex keeps each text on one line, even an empty one.
    input += stdx::hash::HexEncode(text) + "\n";
  }
  auto go = tests::RunGoReferenceFile("platform/cni/testdata/cidr.go", input);
  ASSERT_TRUE(go) << go.error();
  std::istringstream lines(*go);
  size_t accepted = 0;
  for (const std::string& text : candidates) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    const auto cidr = ParseCidr(text);
    const auto address = ParseAddress(text);
    const std::string got = (cidr ? cidr->String() : "error") + "|" + (address ? address->String() : "error");
    EXPECT_EQ(got, want) << "text: " << text;
    accepted += want != "error|error" ? 1 : 0;
  }
  // Guards against a list so poor that both sides merely agree on refusals.
  EXPECT_GT(accepted, 200u) << "the candidates include many valid texts";
}

}  // namespace
}  // namespace nerova::platform::cni
