/*
 * Pins down the rules of the IP address and network values: parsing, printing, masking, bit
 * numbering, arithmetic, containment, equality and conversion to and from lib/net. Text goes
 * through a parser into a value, and the test then reads that value back through its printed form,
 * version or bits. The helpers differ on bad text: IP records a test failure and carries on, while
 * Net panics. No state passes between tests; where the panic-level log is checked, the capture is
 * created before the calls that write to it. The trie in cidr_trie.h builds on several of these
 * rules, among them cleared host bits, bits counted from 1 and strict separation of the families.
 */
#include "tovak/ip/addr.h"

#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/errors/panic.h"
#include "platform/log/faulty_writer.h"
#include "platform/log/log.h"
#include "tovak/ip/addr_testing.h"

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace nerova::tovak::ip {
namespace {

using addrtesting::Net;

using platform::log::LogCapture;

// Uses EXPECT and a default value because gtest's ASSERT macros only work in functions returning
// void. On bad text the caller therefore goes on with Addr(), and the first failure reported is
// the one to look at.
Addr IP(std::string_view text) {
  std::optional<Addr> a = FromString(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(Addr());
}

// The values hold their bytes inline and copy as plain bytes.
TEST(AddrValues, AreInlineAndTriviallyCopyable) {
  // A network is its address plus one prefix byte with no padding, 4 + 1 = 5 and 16 + 1 = 17, so a
  // new field or a wider prefix type stops the build here.
  static_assert(sizeof(V4Addr) == 4 && sizeof(V6Addr) == 16);
  static_assert(sizeof(V4CIDR) == 5 && sizeof(V6CIDR) == 17);
  static_assert(std::is_trivially_copyable_v<V4CIDR> && std::is_trivially_copyable_v<V6CIDR>);
  static_assert(std::is_trivially_copyable_v<Addr> && std::is_trivially_copyable_v<CIDR>);
}

// Text is read with lib/net's rules; IPv4-mapped text gives an IPv4 value.
TEST(FromString, ReadsEachFamily) {
  struct Case {
    std::string_view text;
    // Empty means the text must be refused; version is then not looked at.
    std::optional<std::string_view> printed;
    uint8_t version;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3", 4},
      {"::ffff:192.0.2.1", "192.0.2.1", 4},
      {"2001:DB8::1", "2001:db8::1", 6},
      {"::a00:1", "::a00:1", 6},
      {"2001:db8::1%eth0", std::nullopt, 0},
      {"10.01.2.3", std::nullopt, 0},
      {"10.1.2.3/16", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Addr> a = FromString(c.text);
    // ASSERT leaves the whole test on a mismatch, so neither optional is dereferenced when only
    // one of them is set.
    ASSERT_EQ(a.has_value(), c.printed.has_value());
    if (a) {
      EXPECT_EQ(a->String(), *c.printed);
      EXPECT_EQ(a->Version(), c.version);
    }
  }
  EXPECT_EQ(FromIPOrCIDRString("10.1.2.3/16"), Addr(V4Addr({10, 1, 2, 3}))) << "the address, not the network";
  EXPECT_EQ(FromIPOrCIDRString("fd00::7"), IP("fd00::7"));
  EXPECT_FALSE(FromIPOrCIDRString("nonsense/16"));
}

// Networks are masked, mapped networks become IPv4, and errors carry lib/net's parse error.
TEST(CIDRFromString, MasksAndReportsErrors) {
  struct Case {
    std::string_view text;
    std::string_view printed;  // empty: a parse error
    uint8_t version;
  };
  // A mapped network loses the 96 bits of the mapped prefix: /104 becomes 104 - 96 = /8 and /128
  // becomes /32. At /95 the prefix ends inside the ffff group, so the network stays IPv6 and
  // masking clears that group's last bit, giving fffe. A leading zero is accepted in the length
  // ("/032") although FromString refuses one in an octet.
  const Case cases[] = {
      {"10.1.2.3/16", "10.1.0.0/16", 4},
      {"10.1.2.3/032", "10.1.2.3/32", 4},
      {"0.0.0.0/0", "0.0.0.0/0", 4},
      {"fd00::1:2/64", "fd00::/64", 6},
      {"::ffff:10.1.0.0/104", "10.0.0.0/8", 4},
      {"::ffff:10.1.0.0/128", "10.1.0.0/32", 4},
      {"::ffff:10.1.0.0/95", "::fffe:0:0/95", 6},
      {"10.0.0.0/33", "", 0},
      {"10.0.0.0", "", 0},
      {"fd00::/129", "", 0},
      {"10.0.0.0/8x", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<CIDR> cidr = CIDRFromString(c.text);
    if (c.printed.empty()) {
      ASSERT_FALSE(cidr);
      EXPECT_EQ(cidr.error().Message(), "invalid CIDR address: " + std::string(c.text));
      // The typed error must be reachable as well as its text, so that callers can tell a parse
      // error without comparing messages.
      EXPECT_NE(errors::As<net::ParseError>(cidr.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(cidr) << cidr.error();
    EXPECT_EQ(cidr->String(), c.printed);
    EXPECT_EQ(cidr->Version(), c.version);
  }
}

// Bare addresses become single-address networks; each failure has its own text.
TEST(ParseCIDROrIP, BareAddressesAndNetworks) {
  Result<CIDR> v6 = ParseCIDROrIP("fd00::5");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->String(), "fd00::5/128");
  EXPECT_TRUE(v6->IsSingleAddress());
  Result<CIDR> mapped = ParseCIDROrIP("::ffff:10.0.0.1");
  ASSERT_TRUE(mapped);
  // The mapped form turns into IPv4 before the full length is chosen, so the result is a /32 and
  // not a /128.
  EXPECT_EQ(*mapped, CIDR(V4CIDR(V4Addr({10, 0, 0, 1}), 32)));
  EXPECT_EQ(ParseCIDROrIP("10.2.3.4/24")->String(), "10.2.3.0/24");

  Result<CIDR> empty = ParseCIDROrIP("");
  ASSERT_FALSE(empty);
  // The bare-address failure does not quote its input, while the network failure below does.
  EXPECT_EQ(empty.error().Message(), "failed to parse IP address");
  Result<CIDR> badPrefix = ParseCIDROrIP("10.0.0.0/40");
  ASSERT_FALSE(badPrefix);
  EXPECT_EQ(badPrefix.error().Message(), "invalid CIDR address: 10.0.0.0/40");

  // A failure of the Must form is a panic-level line naming the error and the text.
  LogCapture log;
  // Caught by hand instead of with EXPECT_THROW so that the message can be compared too. The Panic
  // carries only the fixed text; the input and the cause appear just in the log line checked
  // afterwards.
  try {
    (void)MustParseCIDROrIP("10.0.0.0/40");
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Message(), "Failed to parse CIDR");
  }
  EXPECT_EQ(log.Lines(),
            "level=panic msg=\"Failed to parse CIDR\" cidr=\"10.0.0.0/40\" error=invalid CIDR address: 10.0.0.0/40\n");
}

// The bit-string forms of addresses and networks.
TEST(AsBinary, VersionDigitsThenBits) {
  // The first four digits are the version in binary, 4 as 0100 and 6 as 0110. The adjacent
  // literals join into one string, split here by octet.
  EXPECT_EQ(IP("10.0.0.1").AsBinary(), "0100" "00001010" "00000000" "00000000" "00000001");
  // A network gives only the bits its prefix covers, here 4 + 8 = 12 digits, and at /0 the version
  // digits alone.
  EXPECT_EQ(Net("10.0.0.0/8").AsBinary(), "0100" "00001010");
  EXPECT_EQ(Net("0.0.0.0/0").AsBinary(), "0100");
  EXPECT_EQ(Net("::/0").AsBinary(), "0110");
  EXPECT_EQ(Net("8000::/3").AsBinary(), "0110" "100");
  std::string v6 = IP("::1").AsBinary();
  EXPECT_EQ(v6.size(), 132u);
  EXPECT_EQ(v6, "0110" + std::string(127, '0') + "1");
}

// A network's bit string prefixes an address's exactly when the network contains it.
TEST(AsBinary, PrefixMatchesContainment) {
  // The fixed seed repeats the same sequence on every run. Each draw is its own statement, so
  // adding or moving one changes all later cases.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    bool v6 = i % 2 == 1;
    // Addresses close to each other, so that both outcomes are frequent.
    uint64_t base = rng() & 0xff;
    Addr a = v6 ? Addr(V6Addr::FromUint64Pair(0x20010db800000000u, base)) : Addr(V4Addr::FromUint32(0x0a000000u | base));
    uint64_t other = rng() & 0xff;
    // Lengths run from 16 to 32 for IPv4 and from 112 to 128 for IPv6. The two addresses differ
    // only in their last 8 bits, so up to /24 or /120 the network always contains the address, and
    // from /25 or /121 on the random bits decide.
    auto prefix = static_cast<uint8_t>(v6 ? 112 + rng() % 17 : 16 + rng() % 17);
    CIDR c = v6 ? CIDR(V6CIDR(V6Addr::FromUint64Pair(0x20010db800000000u, other), prefix))
                : CIDR(V4CIDR(V4Addr::FromUint32(0x0a000000u | other), prefix));
    SCOPED_TRACE(c.String() + " " + a.String());
    EXPECT_EQ(c.Contains(a), a.AsBinary().starts_with(c.AsBinary()));
    // The version digits keep the families apart even at /0, where no address bits follow them.
    EXPECT_FALSE(c.AsBinary().starts_with(v6 ? "0100" : "0110"));
  }
}

// Bits are numbered from 1 at the most significant bit; out-of-range positions read 0.
TEST(NthBit, NumbersFromTheTop) {
  Addr top = IP("128.0.0.0");
  EXPECT_EQ(top.NthBit(1), 1);
  EXPECT_EQ(top.NthBit(2), 0);
  Addr ones = IP("255.255.255.255");
  // With every bit set, a 0 at positions 0 and 33 can only come from the range rule. The trie
  // needs that rule: LPM with a network shorter than a /32 node it passes asks that node for the
  // slot at bit 33, and must get a valid index.
  EXPECT_EQ(ones.NthBit(0), 0);
  EXPECT_EQ(ones.NthBit(32), 1);
  EXPECT_EQ(ones.NthBit(33), 0);
  // Both 64-bit halves hold the value 1, so only bits 64 and 128 are set and a mix-up at the
  // border between the halves shows.
  Addr v6 = IP("0:0:0:1::1");
  EXPECT_EQ(v6.NthBit(64), 1) << "last bit of the high half";
  EXPECT_EQ(v6.NthBit(65), 0);
  EXPECT_EQ(v6.NthBit(128), 1);
  EXPECT_EQ(v6.NthBit(129), 0);
  EXPECT_EQ(v6.NthBit(0), 0);
}

// Add wraps IPv4 modulo 2^32, carries between the IPv6 halves and wraps IPv6 modulo 2^128.
TEST(Add, WrapsAndCarries) {
  struct Case {
    std::string_view from;
    int64_t n;
    std::string_view to;
  };
  const Case cases[] = {
      {"255.255.255.255", 1, "0.0.0.0"},
      {"10.0.0.0", -1, "9.255.255.255"},
      {"0.0.0.0", -1, "255.255.255.255"},
      {"10.0.0.1", INT64_MAX, "10.0.0.0"},
      {"::ffff:ffff:ffff:ffff", 1, "0:0:0:1::"},
      {"0:0:0:1::", -1, "::ffff:ffff:ffff:ffff"},
      {"::", -1, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 2, "::1"},
      {"fd00::", INT64_MIN, "fcff:ffff:ffff:ffff:8000::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(IP(c.from).Add(c.n).String(), c.to);
  }
}

// Containment never crosses families; /0 holds every address of its family.
TEST(Contains, FamilyAndPrefix) {
  EXPECT_FALSE(Net("10.0.0.0/8").Contains(IP("::a00:1")));
  EXPECT_FALSE(Net("::/0").Contains(IP("10.0.0.1")));
  EXPECT_TRUE(Net("0.0.0.0/0").Contains(IP("255.1.2.3")));
  EXPECT_TRUE(Net("10.0.0.0/8").Contains(IP("10.255.0.1")));
  // 10 is 00001010 and 11 is 00001011, so the two differ in bit 8, the last one a /8 compares.
  EXPECT_FALSE(Net("10.0.0.0/8").Contains(IP("11.0.0.0")));
  EXPECT_TRUE(Net("2001:db8::/64").Contains(IP("2001:db8::ffff:1")));
  // The address has bit 65 set, the first of the low half. A /64 would ignore it; a /65 must
  // compare it.
  EXPECT_FALSE(Net("2001:db8::/65").Contains(IP("2001:db8::8000:0:0:1")));
  EXPECT_TRUE(V4CIDR(V4Addr({10, 0, 0, 0}), 8).ContainsV4(V4Addr({10, 9, 9, 9})));
}

// Constructors clear the bits after the prefix and refuse impossible prefix lengths.
TEST(CIDRConstructors, CanonicalForm) {
  EXPECT_EQ(V4CIDR(V4Addr({10, 1, 2, 3}), 16).String(), "10.1.0.0/16");
  EXPECT_EQ(V6CIDR(*IP("fd00::ffff").V6(), 120).String(), "fd00::ff00/120");
  // At length 0 the whole address is cleared. Shifting a 32-bit value by 32 is undefined in C++,
  // so a mask made by shifting has to treat this length apart.
  EXPECT_EQ(V4CIDR(V4Addr({10, 1, 2, 3}), 0).String(), "0.0.0.0/0");
  EXPECT_THROW(V4CIDR(V4Addr(), 33), Panic);
  EXPECT_THROW(V6CIDR(V6Addr(), 129), Panic);
  EXPECT_EQ(IP("10.0.0.7").AsCIDR().String(), "10.0.0.7/32");
  EXPECT_EQ(CIDR().String(), "0.0.0.0/0");
  EXPECT_EQ(CIDR(V6CIDR()).String(), "::/0");
}

// Conversions to lib/net's networks and addresses.
TEST(ToIPNet, AddressAndMaskBytes) {
  net::IPNet v4 = Net("192.168.0.0/16").ToIPNet();
  EXPECT_EQ(v4.ip, net::IP::V4(192, 168, 0, 0));
  EXPECT_EQ(v4.mask, net::IPMask::FromBytes({255, 255, 0, 0}));
  EXPECT_EQ(v4.String(), "192.168.0.0/16");
  net::IPNet v6 = Net("fd00::/8").ToIPNet();
  EXPECT_EQ(v6.ip.Size(), 16u);
  EXPECT_EQ(v6.mask.Size(), 16u);
  EXPECT_EQ(v6.String(), "fd00::/8");
  EXPECT_EQ(IP("10.0.0.1").AsNetIP(), net::IP::V4(10, 0, 0, 1));
  EXPECT_EQ(IP("fd00::1").AsNerovaNetIP().Size(), 16u);
}

// CIDRFromIPNet masks the address and handles the mixed 4/16-byte forms.
TEST(CIDRFromIPNet, MasksAndMixesLengths) {
  const net::IPMask mask16 = *net::IPMask::CIDRMask(16, 32);
  const net::IPMask mask120 = *net::IPMask::CIDRMask(120, 128);
  // The same address as 16 bytes, with its IPv4 bytes in the last four places.
  const net::IP mapped = net::IP::V4(10, 1, 2, 3).To16();
  struct Case {
    std::string_view name;
    net::IPNet net;
    std::optional<std::string_view> printed;
  };
  const Case cases[] = {
      {"host bits cleared", net::IPNet(net::IP::V4(10, 1, 2, 3), mask16), "10.1.0.0/16"},
      {"mapped address, 4-byte mask", net::IPNet(mapped, mask16), "10.1.0.0/16"},
      {"4-byte address, 16-byte mask", net::IPNet(net::IP::V4(10, 1, 2, 3), mask120), "10.1.2.0/24"},
      {"mapped address, 16-byte mask", net::IPNet(mapped, mask120), "10.1.2.0/24"},
      {"non-canonical mask keeps the masked bits", net::IPNet(net::IP::V4(10, 1, 2, 3), net::IPMask::FromBytes({255, 0, 255, 0})),
       "10.0.2.0/0"},
      {"empty address", net::IPNet(net::IP(), mask120), std::nullopt},
      {"IPv6 address, 4-byte mask", net::IPNet(*net::ParseIP("fd00::1"), mask16), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CIDR> cidr = CIDRFromIPNet(c.net);
    ASSERT_EQ(cidr.has_value(), c.printed.has_value());
    if (cidr) {
      EXPECT_EQ(cidr->String(), *c.printed);
      EXPECT_EQ(cidr->Version(), 4);
    }
  }
  EXPECT_FALSE(CIDRFromIPNet(std::optional<net::IPNet>()));
  EXPECT_EQ(CIDRFromIPNet(std::optional<net::IPNet>(net::MustParseCIDR("fd00::/16")))->String(), "fd00::/16");
}

// The list form keeps order and names a network it cannot convert.
TEST(CIDRsFromNerovaNets, InOrderOrError) {
  std::vector<net::IPNet> nets = {net::MustParseCIDR("10.0.0.5/24"), net::MustParseCIDR("fd00::1/64")};
  Result<std::vector<CIDR>> cidrs = CIDRsFromNerovaNets(nets);
  ASSERT_TRUE(cidrs) << cidrs.error();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*cidrs, (std::vector<CIDR>{Net("10.0.0.0/24"), Net("fd00::/64")}));
  // The default network has neither address nor mask. It is the third element, and the message
  // counts from 0, hence "network 2".
  nets.push_back(net::IPNet());
  Result<std::vector<CIDR>> bad = CIDRsFromNerovaNets(nets);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "network 2 (<nil>) has no usable address and mask");
}

// Single-address networks from bytes, and networks from compact prefixes; unusable input is
// a panic-level line.
TEST(CIDRFromBytesAndPrefix, FamiliesAndProgrammingErrors) {
  LogCapture log;
  EXPECT_EQ(CIDRFromNetIP(net::IP::V4(10, 0, 0, 1)), Net("10.0.0.1/32"));
  EXPECT_EQ(CIDRFromNetIP(net::IP::V4(10, 0, 0, 1).To16()), Net("10.0.0.1/32"));
  EXPECT_EQ(CIDRFromNetIP(*net::ParseIP("fd00::1")), Net("fd00::1/128"));
  EXPECT_THROW(CIDRFromNetIP(net::IP::FromBytes({1, 2, 3})), Panic);

  EXPECT_EQ(CIDRFromPrefix(net::Prefix(net::Addr::V4({10, 1, 2, 3}), 16)), Net("10.1.0.0/16"));
  // Only the first byte is given and the rest are zero, so this is fd00::. Setting the last byte
  // adds a host bit that the /64 must clear.
  std::array<uint8_t, 16> v6{0xfd};
  v6[15] = 1;
  EXPECT_EQ(CIDRFromPrefix(net::Prefix(net::Addr::V6(v6), 64)), Net("fd00::/64"));
  EXPECT_THROW(CIDRFromPrefix(net::Prefix()), Panic);
  EXPECT_THROW(CIDRFromPrefix(net::Prefix(net::Addr::V4({10, 0, 0, 0}), 33)), Panic);
  // Three lines for three panics, in call order, also shows that the successful conversions logged
  // nothing. A prefix of length 33 prints like the default one, so its address is not in the line.
  EXPECT_EQ(log.Lines(),
            "level=panic msg=\"CIDRFromNetIP: an address has 4 or 16 bytes\" bytes=3\n"
            "level=panic msg=\"CIDRFromPrefix: not a valid prefix\" prefix=invalid Prefix\n"
            "level=panic msg=\"CIDRFromPrefix: not a valid prefix\" prefix=invalid Prefix\n");

  // The same three bytes that make CIDRFromNetIP panic give an empty result here.
  EXPECT_EQ(FromNetIP(net::IP::FromBytes({1, 2, 3})), std::nullopt);
}

// ParseIPAs16Byte gives IPv4 in IPv4-mapped form and zeros on failure.
TEST(ParseIPAs16Byte, MappedFormOrZeros) {
  auto [v4, ok4] = ParseIPAs16Byte("10.0.0.1");
  EXPECT_TRUE(ok4);
  EXPECT_EQ(v4, (std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}));
  auto [v6, ok6] = ParseIPAs16Byte("fd00::2");
  EXPECT_TRUE(ok6);
  EXPECT_EQ(v6[0], 0xfd);
  EXPECT_EQ(v6[15], 2);
  auto [bad, okBad] = ParseIPAs16Byte("fd00::g");
  // All zeros are also the bytes of the address "::", so only the flag tells a failure from that
  // address.
  EXPECT_FALSE(okBad);
  EXPECT_EQ(bad, (std::array<uint8_t, 16>{}));
}

// Equal content means equal keys; an IPv4 value never equals an IPv6 one.
TEST(AddrValues, EqualityAndHashing) {
  // Both have the numeric value 1, so the family has to take part in the comparison.
  EXPECT_NE(IP("0.0.0.1"), IP("::1"));
  EXPECT_NE(Net("0.0.0.0/0"), Net("::/0"));
  EXPECT_EQ(Net("10.1.2.3/8"), Net("10.0.0.0/8"));
  // The address bytes are the same and only the length differs, so equality must include it.
  EXPECT_NE(Net("10.0.0.0/8"), Net("10.0.0.0/9"));

  absl::flat_hash_set<CIDR> cidrs = {Net("10.0.0.0/8"), Net("10.0.0.0/9"), Net("::/0"), Net("0.0.0.0/0")};
  EXPECT_TRUE(cidrs.contains(Net("10.9.9.9/8")));
  EXPECT_FALSE(cidrs.contains(Net("10.0.0.0/10")));
  std::unordered_set<Addr> addrs = {IP("10.0.0.1"), IP("::ffff:10.0.0.1"), IP("::a00:1")};
  EXPECT_EQ(addrs.size(), 2u);
  std::unordered_set<V6CIDR> v6 = {*Net("fd00::/8").V6(), *Net("fd00::1/8").V6()};
  EXPECT_EQ(v6.size(), 1u);
  // The first octet is the most significant byte of the 32-bit form, so both expressions build
  // 1.2.3.4.
  EXPECT_EQ(std::hash<V4Addr>{}(V4Addr({1, 2, 3, 4})), std::hash<V4Addr>{}(V4Addr::FromUint32(0x01020304)));
}

}  // namespace
}  // namespace nerova::tovak::ip
