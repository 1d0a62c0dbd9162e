#include "lib/std/inet/inet.h"

#include "lib/std/errors/panic.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::stdx::inet {
namespace {

using namespace std::string_literals;

struct ReadCase {
  std::string text;
  std::optional<std::string> canonical;  // nothing: refused
  bool writtenAsIPv4 = false;
};

// Address texts read (or refused) as Go's reader does, and the canonical text of what was read.
TEST(Inet, ReadsAddressTexts) {
  const ReadCase kCases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"", std::nullopt},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4::5:6:7:8", std::nullopt},  // "::" must stand for a zero group
      {"1:2:3:4:5:6:7", std::nullopt},
      {":1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:8:", std::nullopt},
      {"1::", "1::"},
      {"1:::2", std::nullopt},
      {"1::2::3", std::nullopt},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"1.2.3.4::", std::nullopt},
      {"::1.2.3.4:5", std::nullopt},
      {"::ffff:01.2.3.4", std::nullopt},
      {"00001::", std::nullopt},
      {"g::1", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"10.0.0.0/8", std::nullopt},
      {"1.2.3.4\0"s, std::nullopt},  // a NUL does not end the text early
      {"::1\0:2"s, std::nullopt},
  };
  for (const ReadCase& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::optional<Address> got = ParseAddress(c.text);
    ASSERT_EQ(got.has_value(), c.canonical.has_value());
    if (got) {
      EXPECT_EQ(AddressText(got->bytes), *c.canonical);
      EXPECT_EQ(got->writtenAsIPv4, c.writtenAsIPv4);
    }
  }
}

// Dotted text reads into the IPv4-mapped 16 bytes.
TEST(Inet, DottedTextIsIPv4Mapped) {
  const std::optional<Address> got = ParseAddress("192.0.2.7");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, (std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}));
}

// Groups longer than four digits pass only when asked for, and only while they fit 16 bits.
TEST(Inet, LongGroupsOnRequest) {
  const struct {
    std::string_view text;
    std::optional<std::string> canonical;
  } kCases[] = {
      {"00001::", "1::"},
      {"1:2:3:4:5:6:7:0000000008", "1:2:3:4:5:6:7:8"},
      {"0000ffff::", "ffff::"},
      {"10000::", std::nullopt},
      {"::ffff:0001.2.3.4", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(ParseAddress(c.text, GroupDigits::kAtMostFour));
    const std::optional<Address> got = ParseAddress(c.text, GroupDigits::kFitSixteenBits);
    ASSERT_EQ(got.has_value(), c.canonical.has_value());
    if (got) {
      EXPECT_EQ(AddressText(got->bytes), *c.canonical);
    }
  }
}

// The writer compresses the first longest run of two or more zero groups and takes 4 bytes.
TEST(Inet, WritesCanonicalText) {
  EXPECT_EQ(AddressText(std::array<uint8_t, 4>{10, 0, 0, 1}), "10.0.0.1");
  EXPECT_EQ(AddressText(std::array<uint8_t, 16>{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), "1:0:0:1::1");
  EXPECT_EQ(AddressText(std::array<uint8_t, 16>{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1}), "1::1:0:0:1:1");
  EXPECT_EQ(AddressText(std::array<uint8_t, 16>{0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1}), "1:0:1:0:1:0:1:1");
  EXPECT_EQ(AddressText(std::array<uint8_t, 16>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}),
            "fe80::abcd");
  EXPECT_THROW(AddressText(std::array<uint8_t, 5>{}), errors::Panic);
}

// Prefix lengths: digits only, at most max, leading zeros by the caller's choice.
TEST(Inet, ReadsPrefixLengths) {
  const struct {
    std::string text;
    int max;
    std::optional<int> allowed;
    std::optional<int> refused;
  } kCases[] = {
      {"0", 32, 0, 0},
      {"24", 32, 24, 24},
      {"32", 32, 32, 32},
      {"33", 32, std::nullopt, std::nullopt},
      {"128", 128, 128, 128},
      {"024", 32, 24, std::nullopt},
      {"00", 32, 0, std::nullopt},
      {"0000000000000000024", 32, 24, std::nullopt},
      {"99999999999999999999", 128, std::nullopt, std::nullopt},
      {"", 32, std::nullopt, std::nullopt},
      {"+8", 32, std::nullopt, std::nullopt},
      {"-1", 32, std::nullopt, std::nullopt},
      {" 8", 32, std::nullopt, std::nullopt},
      {"8\0"s, 32, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePrefixLength(c.text, c.max, LeadingZeros::kAllowed), c.allowed);
    EXPECT_EQ(ParsePrefixLength(c.text, c.max, LeadingZeros::kRefused), c.refused);
  }
}

// "address/length" texts: each part read by its own rules, the maximum length set by how the
// address was written, and nothing when the slash or either part is missing or refused.
TEST(Inet, ReadsPrefixTexts) {
  struct Row {
    std::string text;
    LeadingZeros zeros;
    std::optional<std::string> address;  // nothing: refused
    int length = 0;
  };
  const Row rows[] = {
      {"10.1.0.0/16", LeadingZeros::kRefused, "10.1.0.0", 16},
      {"10.1.2.3/16", LeadingZeros::kRefused, "10.1.2.3", 16},
      {"10.0.0.0/32", LeadingZeros::kRefused, "10.0.0.0", 32},
      {"10.0.0.0/33", LeadingZeros::kRefused, std::nullopt},
      {"::ffff:10.0.0.0/33", LeadingZeros::kRefused, "10.0.0.0", 33},
      {"fd00::/128", LeadingZeros::kRefused, "fd00::", 128},
      {"fd00::/129", LeadingZeros::kRefused, std::nullopt},
      {"10.0.0.0/08", LeadingZeros::kRefused, std::nullopt},
      {"10.0.0.0/08", LeadingZeros::kAllowed, "10.0.0.0", 8},
      {"10.0.0.0", LeadingZeros::kAllowed, std::nullopt},
      {"10.0.0.0/", LeadingZeros::kAllowed, std::nullopt},
      {"/8", LeadingZeros::kAllowed, std::nullopt},
      {"10.0.0.0/8/8", LeadingZeros::kAllowed, std::nullopt},
      {"10.0.0.0 /8", LeadingZeros::kAllowed, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::optional<Prefix> got = ParsePrefix(row.text, row.zeros);
    ASSERT_EQ(got.has_value(), row.address.has_value());
    if (got) {
      EXPECT_EQ(AddressText(got->address.bytes), *row.address);
      EXPECT_EQ(got->length, row.length);
    }
  }
}

}  // namespace
}  // namespace nerova::stdx::inet
