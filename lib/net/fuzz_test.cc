// Bounded, deterministic fuzzing of the address, CIDR and MAC parsers and their JSON readers:
// damaged texts must fail cleanly (never a Panic, never a sanitizer report), and whatever is
// accepted must print a text that reads back to the same value.

#include "lib/net/ip.h"
#include "lib/net/mac.h"
#include "lib/net/prefix.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace nerova::net {
namespace {

namespace json = stdx::json;

constexpr std::string_view kSeeds[] = {
    "10.0.0.1", "255.255.255.255", "::", "::1", "fd00::1:2", "2001:db8:0:0:1:0:0:1", "::ffff:10.1.2.3",
    "1:2:3:4:5:6:1.2.3.4", "10.0.0.5/24", "fd00::/64", "::ffff:1.2.3.4/120", "0.0.0.0/0", "00:1a:2b:3c:4d:5e",
    "001a.2b3c.4d5e", "02-00-5E-10-00-00-00-01",
};
constexpr std::string_view kPieces[] = {":", "::", ".", "/", "-", "%", "0", "00", "1", "9", "255", "256", "f",
                                        "F", "ffff", "g", " ", "\xff", "/128", "/33", "/0", ":::"};

std::string Damaged(std::mt19937_64& rng) {
  std::string text(kSeeds[rng() % std::size(kSeeds)]);
  for (uint64_t edits = 1 + rng() % 3; edits > 0; --edits) {
    const size_t at = rng() % (text.size() + 1);
    switch (rng() % 3) {
      case 0:
        text.insert(at, kPieces[rng() % std::size(kPieces)]);
        break;
      case 1:
        if (at < text.size()) {
          text.erase(at, 1 + rng() % 2);
        }
        break;
      default:
        if (at < text.size()) {
          text[at] = kPieces[rng() % std::size(kPieces)][0];
        }
        break;
    }
  }
  return text;
}

// Accepted texts print a canonical text that reads back to the same value, for every parser.
TEST(NetFuzz, AcceptedTextsRoundTrip) {
  std::mt19937_64 rng(2102);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = Damaged(rng);
    SCOPED_TRACE(text);
    if (auto ip = ParseIP(text)) {
      const auto again = ParseIP(ip->String());
      ASSERT_TRUE(again.has_value()) << ip->String();
      EXPECT_EQ(*again, *ip);
      EXPECT_EQ(ip->Version() == 4, ip->Size() == 4) << "parsers give IPv4 in 4-byte form";
    }
    if (auto cidr = ParseCIDR(text)) {
      const auto network = cidr->net.Network();
      ASSERT_TRUE(network.has_value());
      EXPECT_EQ(network->String(), cidr->net.String()) << "the network is masked";
      // The address lies in its network unless masking took an IPv4-mapped address out of
      // the mapped range (::ffff:9.2.3.4/10 is ::/10, which holds no 4-byte address).
      const size_t networkLen = cidr->net.ip.To4().IsEmpty() ? 16 : 4;
      EXPECT_EQ(cidr->net.Contains(cidr->ip), cidr->ip.Size() == networkLen);
      // Only an IPv4-mapped network with its 128-bit prefix has no compact prefix.
      const bool mappedNet = cidr->net.ip.Size() == 16 && cidr->net.Version() == 4;
      EXPECT_EQ(PrefixFromIPNet(cidr->net).IsValid(), !mappedNet);
    } else {
      EXPECT_EQ(cidr.error().Message(), "invalid CIDR address: " + stdx::gofmt::Excerpt(text));
    }
    if (auto mac = ParseMAC(text)) {
      auto again = ParseMAC(mac->String());
      ASSERT_TRUE(again) << mac->String();
      EXPECT_EQ(*again, *mac);
    }
  }
}

// The JSON readers take any string: a failure leaves the value alone, a success writes text
// that reads back to the same value (for IPNet, to the same text).
TEST(NetFuzz, JsonReadersSurviveDamagedText) {
  std::mt19937_64 rng(2103);
  for (int i = 0; i < 5000; ++i) {
    const std::string text = Damaged(rng);
    SCOPED_TRACE(text);
    auto quoted = json::Encode(text);
    ASSERT_TRUE(quoted);
    IPNet net = MustParseCIDR("192.0.2.0/24");
    if (json::DecodeInto(*quoted, net)) {
      auto written = json::Encode(net);
      ASSERT_TRUE(written);
      if (net.ip.IsEmpty()) {
        EXPECT_EQ(*written, R"("\u003cnil\u003e")") << "the empty value is written but does not read back";
      } else {
        // The text is a fixed point; the bytes may change (::ffff:1.2.3.4/120 holds a 16-byte
        // mask and is written 1.2.3.4/24, which reads back with a 4-byte one).
        auto back = json::Decode<IPNet>(*written);
        ASSERT_TRUE(back) << *written;
        EXPECT_EQ(*json::Encode(*back), *written);
      }
    } else {
      EXPECT_EQ(net, MustParseCIDR("192.0.2.0/24"));
    }
    IP ip;
    if (json::DecodeInto(*quoted, ip)) {
      EXPECT_EQ(json::Decode<IP>(*json::Encode(ip)).value_or(IP::V4(0, 0, 0, 1)), ip);
    }
    MAC mac;
    if (json::DecodeInto(*quoted, mac)) {
      EXPECT_EQ(json::Decode<MAC>(*json::Encode(mac)).value_or(MAC()), mac);
    }
  }
}

}  // namespace
}  // namespace nerova::net
