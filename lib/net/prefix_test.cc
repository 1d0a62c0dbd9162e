#include "lib/net/prefix.h"

#include "lib/net/ip.h"

#include <gtest/gtest.h>

#include <string_view>

namespace nerova::net {
namespace {

struct FromNetCase {
  std::string_view name;
  IPNet net;
  std::string_view want;  // String() of the prefix
};

// PrefixFromIPNet masks, unmaps IPv4-mapped addresses and refuses what does not fit.
TEST(Prefix, FromIPNet) {
  const IP mapped = IP::V4(192, 168, 0, 0).To16();
  const FromNetCase kCases[] = {
      {"mapped address, 4-byte mask", IPNet(mapped, *IPMask::CIDRMask(16, 32)), "192.168.0.0/16"},
      {"address as written", MustParseCIDR("10.0.0.5/24"), "10.0.0.0/24"},
      {"IPv6", MustParseCIDR("fd00::1:2/112"), "fd00::1:0/112"},
      {"mapped address, 16-byte mask too long", IPNet(mapped, *IPMask::CIDRMask(112, 128)), "invalid Prefix"},
      {"non-canonical mask", IPNet(IP::V4(10, 1, 2, 3), IPMask::FromBytes({0xff, 0, 0xff, 0})), "0.0.0.0/0"},
      {"odd length", IPNet(IP::FromBytes({1, 2, 3}), *IPMask::CIDRMask(8, 32)), "invalid Prefix"},
      {"empty", IPNet(), "invalid Prefix"},
  };
  for (const FromNetCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const Prefix prefix = PrefixFromIPNet(c.net);
    EXPECT_EQ(prefix.String(), c.want);
    EXPECT_EQ(prefix.IsValid(), prefix.IsMasked());
  }
}

// IPNetFromPrefix gives the masked network in the family's length, and nothing for the zero
// or an invalid prefix.
TEST(Prefix, ToIPNet) {
  const Prefix v4(Addr::V4({10, 0, 0, 5}), 24);
  EXPECT_FALSE(v4.IsMasked());
  EXPECT_EQ(IPNetFromPrefix(v4), IPNet(IP::V4(10, 0, 0, 0), *IPMask::CIDRMask(24, 32)));
  const IPNet v6 = IPNetFromPrefix(PrefixFromIPNet(MustParseCIDR("fd00::/8")));
  EXPECT_EQ(v6.ip.Size(), 16u);
  EXPECT_EQ(v6.String(), "fd00::/8");
  EXPECT_EQ(IPNetFromPrefix(Prefix()), IPNet());
  EXPECT_TRUE(IPNetFromPrefix(Prefix()).ip.IsEmpty());
  EXPECT_TRUE(IPNetFromPrefix(Prefix()).mask.IsEmpty());
  EXPECT_EQ(IPNetFromPrefix(Prefix(Addr::V4({10, 0, 0, 0}), 33)), IPNet());
}

// AddrFromIP by length, and the text forms of the compact values.
TEST(Prefix, AddrFromIPAndText) {
  EXPECT_EQ(AddrFromIP(IP::V4(1, 2, 3, 4).To16()), Addr::V4({1, 2, 3, 4}));
  EXPECT_TRUE(AddrFromIP(*ParseIP("::1")).Is6());
  EXPECT_FALSE(AddrFromIP(IP::FromBytes({1, 2, 3})).IsValid());
  EXPECT_FALSE(AddrFromIP(IP()).IsValid());
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[15] = 1;
  EXPECT_EQ(Addr::V6(mapped).String(), "::ffff:0.0.0.1");
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_EQ(Prefix(Addr::V6(mapped), 128).String(), "::ffff:0.0.0.1/128");
}

}  // namespace
}  // namespace nerova::net
