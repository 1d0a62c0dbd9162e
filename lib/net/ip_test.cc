/*
 * Checks the address, mask and network values through their text, JSON, arithmetic and
 * classification. Most tests walk a table of inputs and expected results, with a trace naming the
 * row that failed. Expected addresses are compared with operator==, which tells the 4-byte form
 * from the IPv4-mapped one, so the tables pin down the length of a result as well as its value.
 * Net and Mapped build the inputs: Net keeps host bits, and Mapped gives the 16-byte form that
 * ParseIP does not return for IPv4 text.
 */
#include "lib/net/ip.h"

#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace nerova::net {
namespace {

namespace json = stdx::json;

IPNet Net(std::string_view text) { return MustParseCIDR(text); }

IPMask Mask(std::initializer_list<uint8_t> bytes) { return IPMask::FromBytes(bytes); }

IP Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IP::V4(a, b, c, d).To16(); }

// Has a plain and an optional address side by side, because null means different things to them:
// the empty address for ip, no value for maybe.
struct Holder {
  IP ip;
  std::optional<IP> maybe;
  IPNet net;
  static constexpr auto JsonFields() {
    return json::Fields("Holder", json::Field("ip", &Holder::ip), json::Field("maybe", &Holder::maybe),
                        json::Field("net", &Holder::net));
  }
};

struct IPJsonCase {
  std::string_view input;
  std::string_view written;  // empty when reading fails
  size_t bytes;              // address length after reading
  std::string_view error;
};

// IP JSON: the 4-byte form for every IPv4 text, "" and null as the empty address, and the
// parse error naming the text.
TEST(IP, JsonReadsIntoFourByteFormAndWritesText) {
  const IPJsonCase kCases[] = {
      {R"("::ffff:10.1.2.3")", R"("10.1.2.3")", 4, ""},
      {R"("10.1.2.3")", R"("10.1.2.3")", 4, ""},
      {R"("FD00::0001")", R"("fd00::1")", 16, ""},
      {R"("")", R"("")", 0, ""},
      {"null", R"("")", 0, ""},
      {R"("10.0.0.300")", "", 0, "invalid IP address: 10.0.0.300"},
      {R"("fe80::1%eth0")", "", 0, "invalid IP address: fe80::1%eth0"},
      {"5", "", 0, "json: cannot unmarshal number into Go value of type string"},
  };
  for (const IPJsonCase& c : kCases) {
    SCOPED_TRACE(c.input);
    // Starts from a non-empty address, so the "" and null rows pass only if reading really
    // overwrites the value with the empty one.
    IP ip = IP::V4(9, 9, 9, 9);
    auto read = json::DecodeInto(c.input, ip);
    // A failing row ends here; its written and bytes columns are not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(ip.Size(), c.bytes);
    EXPECT_EQ(*json::Encode(ip), c.written);
  }
}

// In a record: an optional IP reads null as absent, errors carry the field, and an address of
// an unusable length cannot be written.
TEST(IP, JsonInRecordsAndUnwritableLengths) {
  auto holder = json::Decode<Holder>(R"({"ip":"1.2.3.4","maybe":null,"net":"10.0.0.5/24"})");
  ASSERT_TRUE(holder) << holder.error();
  EXPECT_EQ(holder->ip, IP::V4(1, 2, 3, 4));
  EXPECT_FALSE(holder->maybe.has_value());
  EXPECT_EQ(*json::Encode(*holder), R"({"ip":"1.2.3.4","maybe":null,"net":"10.0.0.5/24"})");

  auto bad = json::Decode<Holder>(R"({"ip":true})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal bool into Go struct field Holder.ip of type string");
  auto badText = json::Decode<Holder>(R"({"ip":"1.2.3"})");
  ASSERT_FALSE(badText);
  // As finds the ParseError by type, so this holds whatever text the JSON reader puts around the
  // message.
  EXPECT_NE(errors::As<ParseError>(badText.error()), nullptr) << badText.error();

  // Three bytes make a valid IP value but not a writable one. The error shows them in hexadecimal,
  // two digits a byte: 010203.
  auto written = json::Encode(IP::FromBytes({1, 2, 3}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "address 010203: invalid IP address");
  ASSERT_NE(errors::As<AddrError>(written.error()), nullptr);
}

struct NetJsonCase {
  std::string_view input;
  std::string_view written;
  IP ip;
  IPMask mask;
};

// IPNet JSON keeps the address as written, takes bare addresses as host networks, and the
// empty text gives a value that writes as "<nil>".
TEST(IPNet, JsonKeepsAddressAsWritten) {
  // Host masks, which a bare address receives. The empty address has no 4-byte view, so it gets
  // the 16-byte one, as the last two rows expect.
  const IPMask all4 = *IPMask::CIDRMask(32, 32);
  const IPMask all16 = *IPMask::CIDRMask(128, 128);
  const NetJsonCase kCases[] = {
      {R"("10.0.0.5/24")", R"("10.0.0.5/24")", IP::V4(10, 0, 0, 5), *IPMask::CIDRMask(24, 32)},
      {R"("fd00::1")", R"("fd00::1/128")", *ParseIP("fd00::1"), all16},
      {R"("10.0.0.1")", R"("10.0.0.1/32")", IP::V4(10, 0, 0, 1), all4},
      {R"("::ffff:1.2.3.4")", R"("1.2.3.4/32")", IP::V4(1, 2, 3, 4), all4},
      {R"("::ffff:1.2.3.4/120")", R"("1.2.3.4/24")", IP::V4(1, 2, 3, 4), *IPMask::CIDRMask(120, 128)},
      {R"("")", R"("\u003cnil\u003e")", IP(), all16},  // Go escapes < and >
      {"null", R"("\u003cnil\u003e")", IP(), all16},
  };
  for (const NetJsonCase& c : kCases) {
    SCOPED_TRACE(c.input);
    auto net = json::Decode<IPNet>(c.input);
    ASSERT_TRUE(net) << net.error();
    EXPECT_EQ(net->ip, c.ip);
    EXPECT_EQ(net->mask, c.mask);
    EXPECT_EQ(*json::Encode(*net), c.written);
  }
  EXPECT_EQ(json::Decode<IPNet>(R"("10.0.0.5/24")")->Network()->String(), "10.0.0.0/24");
}

// A failed IPNet read reports ParseCIDR's error and leaves the value as it was.
TEST(IPNet, JsonFailureLeavesValue) {
  // The second input fails both as a network and as a bare address, yet the error expected is the
  // one for a CIDR address. The third has a prefix length above 32.
  for (std::string_view input : {R"("<nil>")", R"("10.0.0.300")", R"("10.0.0.0/33")"}) {  // "<nil>" is what the empty value writes
    SCOPED_TRACE(input);
    IPNet net = Net("192.168.0.0/16");
    auto read = json::DecodeInto(input, net);
    ASSERT_FALSE(read);
    const auto* parse = errors::As<ParseError>(read.error());
    ASSERT_NE(parse, nullptr) << read.error();
    EXPECT_EQ(parse->Type(), "CIDR address");
    // Dropping the first and last character removes the JSON quotes, which leaves the text the
    // error must name.
    EXPECT_EQ(read.error().Message(), "invalid CIDR address: " + std::string(input.substr(1, input.size() - 2)));
    EXPECT_EQ(net, Net("192.168.0.0/16"));
  }
}

// The text forms of unusual values: empty and odd-length addresses, non-canonical and
// mismatched masks.
TEST(IPNet, StringOfUnusualValues) {
  EXPECT_EQ(IP().String(), "<nil>");
  EXPECT_EQ(IP::FromBytes({1, 2, 3}).String(), "?010203");
  EXPECT_EQ(Mapped(10, 0, 0, 1).String(), "10.0.0.1");
  EXPECT_EQ(IPMask().String(), "<nil>");

  struct Case {
    IPNet net;
    std::string_view text;
    bool hasNetwork;
  };
  // hasNetwork follows from the text, since Network() reads String() back: "<nil>" and a
  // hexadecimal mask do not parse. A 16-byte /64 mask on a 4-byte address gives /0, because only
  // its last 4 bytes count and they are zero. The /104 mask on the mapped address gives 104 - 96 =
  // 8.
  const Case kCases[] = {
      {IPNet(IP::V4(10, 0, 0, 0), Mask({0xff, 0x00, 0xff, 0x00})), "10.0.0.0/ff00ff00", false},
      {IPNet(Mapped(10, 1, 2, 3), *IPMask::CIDRMask(8, 32)), "10.1.2.3/8", true},
      {IPNet(Mapped(10, 1, 2, 3), *IPMask::CIDRMask(104, 128)), "10.1.2.3/8", true},
      {IPNet(*ParseIP("fd00::1"), *IPMask::CIDRMask(8, 32)), "<nil>", false},
      {IPNet(IP::V4(10, 0, 0, 0), *IPMask::CIDRMask(64, 128)), "10.0.0.0/0", true},
      {IPNet(IP::V4(10, 0, 0, 0), Mask({0xff, 0xff, 0xff, 0xff, 0xff})), "<nil>", false},
      {IPNet(IP::FromBytes({1, 2, 3}), *IPMask::CIDRMask(8, 32)), "<nil>", false},
      {IPNet(), "<nil>", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.net.String(), c.text);
    EXPECT_EQ(c.net.Network().has_value(), c.hasNetwork);
  }
  EXPECT_EQ(IPNet(Mapped(10, 1, 2, 3), *IPMask::CIDRMask(104, 128)).Network()->String(), "10.0.0.0/8");
}

// ParseCIDR gives the address as written and the masked network in the lengths of its text;
// ParseCIDROrIP falls back to bare addresses but reports the CIDR error.
TEST(IPNet, ParseCIDRResults) {
  auto v4 = ParseCIDR("10.0.0.5/24");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ip, IP::V4(10, 0, 0, 5));
  EXPECT_EQ(v4->net, IPNet(IP::V4(10, 0, 0, 0), *IPMask::CIDRMask(24, 32)));

  auto mapped = ParseCIDR("::ffff:1.2.3.4/120");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->ip, IP::V4(1, 2, 3, 4));
  EXPECT_EQ(mapped->net, IPNet(Mapped(1, 2, 3, 0), *IPMask::CIDRMask(120, 128)));

  auto bare = ParseCIDROrIP("::ffff:1.2.3.4");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->ip, IP::V4(1, 2, 3, 4));
  EXPECT_EQ(bare->net, IPNet(IP::V4(1, 2, 3, 4), *IPMask::CIDRMask(32, 32)));
  // Empty text is no CIDR but passes as a bare address, so the caller gets success with an empty
  // address and must check for it.
  auto empty = ParseCIDROrIP("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ip.IsEmpty());
  EXPECT_EQ(empty->net, IPNet(IP(), *IPMask::CIDRMask(128, 128)));

  auto bad = ParseCIDROrIP("10.0.0.300");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid CIDR address: 10.0.0.300");
}

// The Must forms accept constants and raise a Panic for anything else.
TEST(IPNet, MustParse) {
  EXPECT_TRUE(MustParseIP("").IsEmpty());
  EXPECT_EQ(MustParseIP("::ffff:10.0.0.1"), IP::V4(10, 0, 0, 1));
  EXPECT_THROW(MustParseIP("10.0.0.256"), Panic);
  EXPECT_EQ(MustParseCIDR("10.0.0.5/24"), IPNet(IP::V4(10, 0, 0, 5), *IPMask::CIDRMask(24, 32)));
  // Caught by hand because the message is compared too. Without the ADD_FAILURE a call that
  // returned normally would let the test pass.
  try {
    MustParseCIDR("10.0.0.5");
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Message(), "invalid CIDR address: 10.0.0.5");
  }
}

struct ArithmeticCase {
  std::string_view name;
  IP ip;
  int64_t step;
  IP want;
};

// IncrementIP across byte and family boundaries; results outside the family's range are
// the empty address.
TEST(IP, IncrementIP) {
  // The last two rows reach the ends of int64_t. Adding INT64_MAX to :: fills the low 64 bits up
  // to 7fff:ffff:ffff:ffff; ::1:0:0:0:0 is 2^64, and INT64_MIN takes 2^63 away, leaving 2^63,
  // written ::8000:0:0:0.
  const ArithmeticCase kCases[] = {
      {"carry", IP::V4(10, 0, 0, 255), 1, IP::V4(10, 0, 1, 0)},
      {"mapped gives 4 bytes", Mapped(10, 0, 0, 1), 1, IP::V4(10, 0, 0, 2)},
      {"backwards", IP::V4(10, 0, 1, 0), -1, IP::V4(10, 0, 0, 255)},
      {"top of IPv4", IP::V4(255, 255, 255, 255), 1, IP()},
      {"below zero", IP::V4(0, 0, 0, 0), -1, IP()},
      {"IPv6 carry", *ParseIP("fd00::ffff:ffff:ffff:ffff"), 1, *ParseIP("fd00:0:0:1::")},
      {"top of IPv6", *ParseIP("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 1, IP()},
      {"IPv6 large step", *ParseIP("::"), INT64_MAX, *ParseIP("::7fff:ffff:ffff:ffff")},
      {"IPv6 most negative step", *ParseIP("::1:0:0:0:0"), INT64_MIN, *ParseIP("::8000:0:0:0")},
  };
  for (const ArithmeticCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IncrementIP(c.ip, BigInt(c.step)), c.want);
  }
  EXPECT_EQ(Net("10.0.0.0/24").NthIP(5), IP::V4(10, 0, 0, 5));
  EXPECT_EQ(IPNet(IP::V4(10, 0, 0, 5), *IPMask::CIDRMask(24, 32)).NthIP(5), IP::V4(10, 0, 0, 10));
  EXPECT_EQ(IPToBigInt(Mapped(0, 0, 1, 0)), BigInt(256));
  EXPECT_EQ(IPToBigInt(IP::FromBytes({1, 2, 3})), BigInt());
  EXPECT_EQ(BigIntToIP(BigInt(258), true), *ParseIP("::102"));
  // 2^128 is one past the largest IPv6 value, so the result is the empty address instead of
  // wrapping to ::. The next line does the same for IPv4 with 2^32.
  EXPECT_EQ(BigIntToIP(BigInt::Pow2(128), true), IP());
  EXPECT_FALSE(Net("10.0.0.0/8").Contains(BigIntToIP(BigInt::Pow2(32), false)));
}

// NumAddrs up to 2^128, and 1 for masks without a prefix length.
TEST(IPNet, NumAddrs) {
  // 32 - 26 leaves 6 host bits, and 2^6 is 64. The IPv6 counts below are compared as text because
  // they do not fit in 64 bits.
  EXPECT_EQ(Net("10.0.0.0/26").NumAddrs(), BigInt(64));
  EXPECT_EQ(Net("fd00::/64").NumAddrs().String(), "18446744073709551616");
  EXPECT_EQ(Net("::/0").NumAddrs().String(), "340282366920938463463374607431768211456");
  EXPECT_EQ(Net("10.0.0.1/32").NumAddrs(), BigInt(1));
  // A mask with a gap has no prefix length, so the count falls back to 1, as it does for the empty
  // mask.
  EXPECT_EQ(IPNet(IP::V4(10, 0, 0, 0), Mask({0xff, 0, 0xff, 0})).NumAddrs(), BigInt(1));
  EXPECT_EQ(IPNet().NumAddrs(), BigInt(1));
}

struct RelationCase {
  IPNet a;
  IPNet b;
  bool covers;   // a.Covers(b)
  bool overlap;  // a.IsNetOverlap(b), checked both ways
};

// Covers and IsNetOverlap, including IPv4-mapped networks and values without an address.
TEST(IPNet, CoversAndOverlap) {
  // Covers compares prefix lengths as stored, without converting between families, so a mapped
  // /104 does not cover a 4-byte /16 although it contains the address. A mask with a gap counts as
  // length 0: it covers the /8 (8 >= 0), but the /8 does not cover it (0 < 8). ::/0 contains no
  // IPv4 address.
  const RelationCase kCases[] = {
      {Net("10.0.0.0/16"), Net("10.0.1.0/24"), true, true},
      {Net("10.0.0.0/16"), Net("10.0.0.0/16"), true, true},
      {Net("10.0.0.0/16"), Net("10.0.0.0/8"), false, true},
      {Net("10.0.0.0/8"), Net("10.1.0.0/16"), true, true},
      {Net("10.0.0.0/24"), Net("10.0.1.0/24"), false, false},
      {Net("10.0.0.0/8"), Net("fd00::/8"), false, false},
      {Net("::ffff:10.0.0.0/104"), Net("10.1.0.0/16"), false, true},  // 16 < 104
      {Net("::ffff:10.0.0.0/104"), Net("::ffff:10.1.0.0/112"), true, true},
      {Net("::/0"), Net("10.0.0.0/8"), false, false},
      {IPNet(IP::V4(10, 0, 0, 0), Mask({0xff, 0, 0xff, 0})), Net("10.0.0.0/8"), true, true},
      {Net("10.0.0.0/8"), IPNet(IP::V4(10, 0, 0, 0), Mask({0xff, 0, 0xff, 0})), false, true},
      {*json::Decode<IPNet>(R"("")"), *json::Decode<IPNet>(R"("")"), false, false},
  };
  for (const RelationCase& c : kCases) {
    SCOPED_TRACE(c.a.String() + " vs " + c.b.String());
    EXPECT_EQ(c.a.Covers(c.b), c.covers);
    EXPECT_EQ(c.a.IsNetOverlap(c.b), c.overlap);
    // Swapping the operands must not change the answer, unlike with Covers.
    EXPECT_EQ(c.b.IsNetOverlap(c.a), c.overlap);
  }
  EXPECT_TRUE(Net("10.0.0.0/8").Contains(Mapped(10, 2, 3, 4)));
  // 253 is 0xfd, so the first byte matches fd00::/8; the address is kept out because the families
  // differ.
  EXPECT_FALSE(Net("fd00::/8").Contains(IP::V4(253, 0, 0, 1)));
  EXPECT_FALSE(IPNet().Contains(IP()));
}

// Equality across forms, masking and the classful default mask.
TEST(IP, EqualMaskAndDefaultMask) {
  EXPECT_TRUE(IP::V4(1, 2, 3, 4).Equal(Mapped(1, 2, 3, 4)));
  EXPECT_NE(IP::V4(1, 2, 3, 4), Mapped(1, 2, 3, 4));
  // ::102:304 ends in the same four bytes, 1 2 3 4, but lacks the ffff marker before them and so
  // is not IPv4.
  EXPECT_FALSE(IP::V4(1, 2, 3, 4).Equal(*ParseIP("::102:304")));
  // The first 12 bytes of a /120 mask are 0xff, so its last four, ff ff ff 00, apply to the 4-byte
  // address. A /64 mask fails that condition two lines below and gives the empty address.
  EXPECT_EQ(IP::V4(10, 1, 2, 3).Mask(*IPMask::CIDRMask(120, 128)), IP::V4(10, 1, 2, 0));
  EXPECT_EQ(Mapped(10, 1, 2, 3).Mask(*IPMask::CIDRMask(8, 32)), IP::V4(10, 0, 0, 0));
  EXPECT_TRUE(IP::V4(10, 1, 2, 3).Mask(*IPMask::CIDRMask(64, 128)).IsEmpty());
  EXPECT_EQ(IP::V4(10, 1, 2, 3).DefaultMask(), *IPMask::CIDRMask(8, 32));
  EXPECT_EQ(IP::V4(172, 16, 0, 1).DefaultMask(), *IPMask::CIDRMask(16, 32));
  EXPECT_EQ(Mapped(192, 168, 0, 1).DefaultMask(), *IPMask::CIDRMask(24, 32));
  EXPECT_TRUE(ParseIP("fd00::1")->DefaultMask().IsEmpty());
}

struct ClassCase {
  std::string_view text;
  std::string_view classes;  // letters: u unspecified, l loopback, p private, m multicast,
                             // i interface-local multicast, k link-local multicast,
                             // n link-local unicast, g global unicast
};

// Each classification test at the edges of its range.
TEST(IP, Classification) {
  const ClassCase kCases[] = {
      {"0.0.0.0", "u"},         {"::", "u"},
      {"127.255.0.1", "l"},     {"::ffff:127.0.0.1", "l"},
      {"::1", "l"},             {"10.1.2.3", "pg"},
      {"172.15.0.1", "g"},      {"172.16.0.1", "pg"},
      {"172.31.255.255", "pg"}, {"172.32.0.1", "g"},
      {"192.168.1.1", "pg"},    {"fc00::1", "pg"},
      {"fe00::1", "g"},         {"224.0.0.251", "mk"},
      {"224.0.1.1", "m"},       {"ff01::1", "mi"},
      {"ff02::1", "mk"},        {"169.254.1.1", "n"},
      {"fe80::1", "n"},         {"febf::1", "n"},
      {"fec0::1", "g"},         {"255.255.255.255", ""},
      {"8.8.8.8", "g"},
  };
  for (const ClassCase& c : kCases) {
    SCOPED_TRACE(c.text);
    const IP ip = *ParseIP(c.text);
    // Letters are added in a fixed order, u l p m i k n g, and the strings in the table must
    // follow it: "mk" would not match "km".
    std::string got;
    got += ip.IsUnspecified() ? "u" : "";
    got += ip.IsLoopback() ? "l" : "";
    got += ip.IsPrivate() ? "p" : "";
    got += ip.IsMulticast() ? "m" : "";
    got += ip.IsInterfaceLocalMulticast() ? "i" : "";
    got += ip.IsLinkLocalMulticast() ? "k" : "";
    got += ip.IsLinkLocalUnicast() ? "n" : "";
    got += ip.IsGlobalUnicast() ? "g" : "";
    EXPECT_EQ(got, c.classes);
  }
}

// Go-style formatting prints the text forms, as the error and key texts need.
TEST(IP, FormatsWithGoVerbs) {
  // Mixes address, network and number arguments in one call. The empty address prints as <nil>
  // here, whereas JSON writes it as an empty string.
  EXPECT_EQ(stdx::gofmt::Sprintf("%v %s %v %v", IP::V4(1, 2, 3, 4), Net("fd00::/8"), IP(), Net("::/0").NumAddrs()),
            "1.2.3.4 fd00::/8 <nil> 340282366920938463463374607431768211456");
}

}  // namespace
}  // namespace nerova::net
