// The name hashing: the cases that matter, and a corpus compared with the same functions
// written in Go over crypto/sha256 (testdata/hash.go).

#include "confd/pkg/bgpfilter/bgpfilter.h"

#include "lib/std/hash/digest.h"
#include "lib/std/hash/encoding.h"
#include "tests/support/go_reference.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nerova::confd::bgpfilter {
namespace {

TEST(TruncateAndHashName, CutsLongNamesKeepingThemApart) {
  // 50 bytes exceed the limit of 45, so 45 - 17 = 28 bytes of the name stay, followed by the
  // underscore and 16 digits.
  const std::string name(50, 'n');
  auto got = TruncateAndHashName(name, 45);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 45u);
  EXPECT_EQ(got->substr(0, 29), std::string(28, 'n') + "_");
  const std::string hex = stdx::hash::HexEncode(stdx::hash::Sha256(name));
  std::string upper;
  for (char c : hex.substr(0, 16)) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  EXPECT_EQ(got->substr(29), upper);

  // Two names sharing their first bytes stay apart.
  EXPECT_NE(*TruncateAndHashName(name + "a", 45), *TruncateAndHashName(name + "b", 45));
  // Short enough: unchanged, even under the minimum.
  EXPECT_EQ(*TruncateAndHashName("short", 5), "short");
  EXPECT_EQ(*TruncateAndHashName("", 0), "");

  // 17 itself is refused too, as the suffix would leave no byte of the name.
  for (size_t max : {17u, 10u, 0u}) {
    auto refused = TruncateAndHashName(name, max);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "max truncated string length must be greater than the minimum size of 17");
  }
  // The smallest limit that can cut: one byte of the name, then the 17 of the suffix.
  EXPECT_EQ(TruncateAndHashName(name, 18)->size(), 18u);
}

// A text whose digest begins with 240 maps to 208; no text reaches 224 and above.
TEST(HashToIPv4, FirstOctetBelowMulticast) {
  std::string found;
  // About one text in 256 has a digest starting with 240, so the search ends soon.
  for (int i = 0; found.empty(); ++i) {
    const std::string text = "node-" + std::to_string(i);
    if (stdx::hash::Sha256(text)[0] == 240) {
      found = text;
    }
  }
  const auto sum = stdx::hash::Sha256(found);
  EXPECT_EQ(*HashToIPv4(found), "208." + std::to_string(sum[1]) + "." + std::to_string(sum[2]) + "." +
                                    std::to_string(sum[3]));
  // About one digest in eight starts with 224 or more, so both branches are met here.
  for (int i = 0; i < 2000; ++i) {
    const std::string ip = *HashToIPv4("peer" + std::to_string(i));
    EXPECT_LT(std::stoi(ip.substr(0, ip.find('.'))), 224) << ip;
  }
}

TEST(NameHashingGoReference, SameAsGo) {
  NEROVA_REQUIRE_GO();
  // The fixed seed gives the same corpus on each run, so a mismatch can be repeated.
  std::mt19937 rng(106);
  // The edges first: an empty name, a limit of 17 that is refused, and a name exactly as long as
  // its limit.
  std::vector<std::pair<size_t, std::string>> corpus = {{45, ""}, {17, std::string(18, 'x')}, {18, std::string(18, 'x')}};
  for (int i = 0; i < 300; ++i) {
    std::string name(rng() % 80, ' ');
    // Names hold arbitrary bytes, newlines included, which is why they travel as hex in the
    // line-based request.
    for (char& c : name) c = static_cast<char>(rng() & 0xff);
    corpus.emplace_back(rng() % 70, name);
  }
  std::string request;
  for (const auto& [max, name] : corpus) {
    // The dash stands for the empty name, whose hex form would leave nothing after the space.
    request += std::to_string(max) + " " + (name.empty() ? "-" : stdx::hash::HexEncode(name)) + "\n";
  }
  auto goOut = tests::RunGoReferenceFile("confd/pkg/bgpfilter/testdata/hash.go", request);
  ASSERT_TRUE(goOut) << goOut.error();
  const std::vector<std::string> want = tests::SplitLines(*goOut);
  // This must hold before the loop, which indexes want by the corpus position.
  ASSERT_EQ(want.size(), corpus.size());
  for (size_t i = 0; i < corpus.size(); ++i) {
    const auto& [max, name] = corpus[i];
    auto shortName = TruncateAndHashName(name, max);
    // One line per name: the shortened name in hex or the plain error text, a bar, then the
    // address.
    const std::string ours = (shortName ? stdx::hash::HexEncode(*shortName) : shortName.error().Message()) + "|" + *HashToIPv4(name);
    EXPECT_EQ(ours, want[i]) << "max " << max << " name (hex) " << stdx::hash::HexEncode(name);
  }
}

}  // namespace
}  // namespace nerova::confd::bgpfilter
