/*
 * Exercises the IP sets that NewIPSet makes, first with small hand-picked tables and then with
 * random members checked against plain models. Cidr, Covers and Mapped form the model: both
 * families are held as 16 bytes, so one bitwise comparison serves IPv4 and IPv6. Generator draws
 * clustered addresses and networks, and Text turns a Cidr into the member text that a set takes.
 * The random tests add the same members to the model and the set, compare lookups, then remove the
 * members and expect the node count to return to its value before the first add.
 */
#include "app-policy/policystore/ipset.h"
#include "lib/std/errors/panic.h"
#include "lib/std/inet/inet.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace nerova::app_policy::policystore {
namespace {

namespace log = platform::log;

// Gives access to the counters that IPSet lacks. The reference cast throws std::bad_cast if the
// set is of another kind, so a wrong type fails the test at once.
IPNetSet& Net(std::unique_ptr<IPSet>& set) { return dynamic_cast<IPNetSet&>(*set); }

TEST(IPNetSetTest, MembersAndLookups) {
  struct Case {
    std::vector<std::string> members;
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {{"10.0.0.0/28"}, {"10.0.0.5", "10.0.0.0", "10.0.0.15", "::ffff:10.0.0.5"}, {"10.0.0.16", "9.255.255.255"}},
      {{"10.0.0.7/32"}, {"10.0.0.7"}, {"10.0.0.6", "10.0.0.8", "10.0.1.7"}},
      {{"0.0.0.0/0"}, {"1.2.3.4", "255.255.255.255", "::ffff:0.0.0.0"}, {"::1", "fe80::1", "::"}},
      {{"10.0.0.0/24"}, {"::ffff:10.0.0.7"}, {"::10.0.0.7", "fe80::a00:7"}},
      {{"fe80::/64"}, {"fe80::1", "fe80::ffff:ffff:ffff:ffff"}, {"fe81::1", "10.0.0.1"}},
      {{"::/0"}, {"::1", "fe80::1"}, {"1.2.3.4"}},
      {{"2001:db8::1/128", "2001:db8::100/121"}, {"2001:db8::1", "2001:db8::17f"}, {"2001:db8::2", "2001:db8::180"}},
      {{"10.1.2.128/25", "10.1.2.3/32"}, {"10.1.2.3", "10.1.2.200"}, {"10.1.2.4"}},
      {{}, {}, {"10.0.0.1", "::1"}},
  };
  for (const Case& c : cases) {
    auto set = NewIPSet(pb::IPSetUpdate::NET);
    for (const auto& m : c.members) {
      set->AddString(m);
    }
    for (const auto& a : c.in) {
      EXPECT_TRUE(set->Contains(a)) << a << " in " << testing::PrintToString(c.members);
    }
    for (const auto& a : c.out) {
      EXPECT_FALSE(set->Contains(a)) << a << " not in " << testing::PrintToString(c.members);
    }
    EXPECT_EQ(set->Members(), std::vector<std::string>{"ipNetSet{}"});
  }
}

TEST(IPNetSetTest, RemovingTheLastMemberDropsItsBranch) {
  auto set = NewIPSet(pb::IPSetUpdate::NET);
  const size_t start = Net(set).NodeCount();
  set->AddString("10.0.0.7/32");
  // One node per prefix bit down to /24 makes 24 new nodes; the last 8 bits of the /32 become one
  // bit in the bitmap there, not 8 more nodes.
  EXPECT_EQ(Net(set).NodeCount(), start + 24);
  EXPECT_EQ(Net(set).BitmapCount(), 1u);
  set->RemoveString("10.0.0.7/32");
  EXPECT_FALSE(set->Contains("10.0.0.7"));
  EXPECT_EQ(Net(set).NodeCount(), start);
  EXPECT_EQ(Net(set).BitmapCount(), 0u);
  set->RemoveString("10.0.0.9/32");  // never added
  // Removing an absent network must not leave behind nodes made while walking to it, hence the
  // count after it.
  set->RemoveString("192.168.0.0/16");
  EXPECT_EQ(Net(set).NodeCount(), start);
}

TEST(IPNetSetTest, TextThatIsNoAddressIsNotContained) {
  tests::LogCapture logs;
  auto set = NewIPSet(pb::IPSetUpdate::NET);
  set->AddString("0.0.0.0/0");
  EXPECT_FALSE(set->Contains("not-an-ip"));
  EXPECT_FALSE(set->Contains("10.0.0.0/8"));
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "could not parse IP: not-an-ip"));
}

TEST(IPNetSetTest, MalformedMembersAreABrokenInvariant) {
  tests::LogCapture logs;
  struct Case {
    std::string member, message;
  };
  // The cases fail at different stages: no slash, a length that is no number, an empty length, an
  // address that does not parse, and a length above the 128 bits of IPv6.
  for (const Case& c : {Case{"10.0.0.1", "bad CIDR"}, Case{"10.0.0.0/x", "bad CIDR"}, Case{"10.0.0.0/", "bad CIDR"},
                        Case{"10.0.0.300/24", "bad CIDR IP"}, Case{"fe80::/129", "invalid CIDR mask length"}}) {
    auto set = NewIPSet(pb::IPSetUpdate::NET);
    EXPECT_THROW(set->AddString(c.member), Panic) << c.member;
    // One LogCapture spans all the cases, so the count matches on the network field too; each
    // member must be logged exactly once.
    EXPECT_EQ(logs.Count(log::Level::kPanic, c.message, "network=\"" + c.member + "\""), 1u) << c.member;
  }
}

TEST(IPSetTest, TextSetsAndUnknownTypes) {
  tests::LogCapture logs;
  for (auto type : {pb::IPSetUpdate::IP, pb::IPSetUpdate::IP_AND_PORT}) {
    auto set = NewIPSet(type);
    set->AddString("10.0.0.1,tcp:8080");
    set->AddString("10.0.0.2");
    EXPECT_TRUE(set->Contains("10.0.0.1,tcp:8080"));
    EXPECT_FALSE(set->Contains("10.0.0.1,tcp:80"));
    EXPECT_FALSE(set->Contains("10.0.0.1")) << "exact texts only";
    set->RemoveString("10.0.0.2");
    EXPECT_EQ(set->Members(), std::vector<std::string>{"10.0.0.1,tcp:8080"});
  }
  EXPECT_EQ(NewIPSet(static_cast<pb::IPSetUpdate_IPSetType>(3)), nullptr);
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Unrecognized IPSet type 3"));
}

// A CIDR in plain form, compared by brute force.
struct Cidr {
  std::array<uint8_t, 16> bytes;
  int bits;  // prefix length counted over all 16 bytes (IPv4 adds 96)
  // Bytes come before length, so networks with the same address stand together, shortest prefix
  // first. The lower_bound call in the large test relies on this order.
  bool operator<(const Cidr& o) const { return std::tie(bytes, bits) < std::tie(o.bytes, o.bits); }
};

// Compares the first c.bits bits, the highest bit of each byte first: i = 9 is byte 1, shift 6.
// With bits = 0 the loop does not run and every address is covered.
bool Covers(const Cidr& c, const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < c.bits; ++i) {
    int bit = 7 - i % 8;
    if (((c.bytes[i / 8] >> bit) & 1) != ((a[i / 8] >> bit) & 1)) {
      return false;
    }
  }
  return true;
}

// Writes the IPv4-mapped form ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the address with
// its high byte first. 0x0a000007 ends in 10, 0, 0, 7.
std::array<uint8_t, 16> Mapped(uint32_t v4) {
  std::array<uint8_t, 16> a{};
  a[10] = a[11] = 0xff;
  a[12] = v4 >> 24, a[13] = v4 >> 16, a[14] = v4 >> 8, a[15] = v4;
  return a;
}

// Addresses and networks cluster in a few /16s (IPv4) and /112s (IPv6), so that random lookups
// hit members, near misses and bitmaps alike.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}
  std::array<uint8_t, 16> Address(bool v6) {
    if (!v6) {
      return Mapped(0x0a000000u | (Pick(4) << 16) | Pick(1 << 16));
    }
    std::array<uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8};
    // Byte 13 is the last byte of a /112 prefix, so its four values choose among four /112s, and
    // bytes 14 and 15 choose the host.
    a[13] = static_cast<uint8_t>(Pick(4));
    a[14] = static_cast<uint8_t>(Pick(256));
    a[15] = static_cast<uint8_t>(Pick(256));
    return a;
  }
  Cidr Network(bool v6) {
    static constexpr int kV4Lengths[] = {32, 32, 32, 31, 28, 25, 24, 20, 16};
    static constexpr int kV6Lengths[] = {128, 128, 128, 127, 124, 121, 120, 116, 112};
    int len = v6 ? kV6Lengths[Pick(9)] : kV4Lengths[Pick(9)] + 96;
    Cidr c{Address(v6), len};
    // Clears the host bits, so that equal networks have equal bytes. For len = 124 it clears bits
    // 124 to 127, the low half of byte 15.
    for (int i = len; i < 128; ++i) {
      c.bytes[i / 8] &= static_cast<uint8_t>(~(1u << (7 - i % 8)));
    }
    return c;
  }
  // The distribution includes both ends, hence n - 1. n must be at least 1, as 0 would wrap to the
  // largest uint32_t.
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
};

std::string Text(const Cidr& c) {
  // A network counts as IPv4 only if its address is mapped and its length reaches past the 96
  // fixed bits; then 96 is taken off, so bits = 124 is written as /28.
  bool v4 = Covers(Cidr{Mapped(0), 96}, c.bytes) && c.bits >= 96;
  return stdx::inet::AddressText(c.bytes) + "/" + std::to_string(v4 ? c.bits - 96 : c.bits);
}

TEST(IPNetSetTest, AgreesWithABruteForceOracle) {
  Generator gen(20261228);
  auto set = NewIPSet(pb::IPSetUpdate::NET);
  IPNetSet& net = Net(set);
  const size_t start = net.NodeCount();
  std::set<Cidr> members;
  for (int i = 0; i < 2000; ++i) {
    Cidr c = gen.Network(gen.Pick(2) == 1);
    // The short lengths repeat often, and the model keeps one copy while the set gets every add. A
    // single RemoveString must therefore undo repeated adds of the same member.
    members.insert(c);
    set->AddString(Text(c));
  }
  auto check = [&](int lookups) {
    for (int i = 0; i < lookups; ++i) {
      auto a = gen.Address(gen.Pick(2) == 1);
      bool want = false;
      for (const Cidr& c : members) {
        if (Covers(c, a)) {
          want = true;
          break;
        }
      }
      ASSERT_EQ(net.ContainsAddress(a), want) << stdx::inet::AddressText(a);
      // The same address goes through the byte path and the text path, so a difference between the
      // two shows up as well.
      ASSERT_EQ(set->Contains(stdx::inet::AddressText(a)), want) << stdx::inet::AddressText(a);
    }
  };
  check(20000);
  // Remove half, then every member; the tries come back to their start.
  std::vector<Cidr> all(members.begin(), members.end());
  // Taking every second member in sorted order leaves many networks whose neighbours or enclosing
  // networks are gone. The check that follows shows that a removal takes no other member with it.
  for (size_t i = 0; i < all.size(); i += 2) {
    set->RemoveString(Text(all[i]));
    members.erase(all[i]);
  }
  check(20000);
  for (const Cidr& c : std::vector<Cidr>(members.begin(), members.end())) {
    set->RemoveString(Text(c));
  }
  members.clear();
  check(1000);
  EXPECT_EQ(net.NodeCount(), start);
  EXPECT_EQ(net.BitmapCount(), 0u);
}

TEST(IPNetSetTest, AHundredThousandCIDRsAgainstTheOracle) {
  // Members from a wide spread; each lookup is answered by walking its own prefixes in a
  // sorted set of the members, which is exact and fast.
  std::mt19937_64 rng(7);
  auto set = NewIPSet(pb::IPSetUpdate::NET);
  IPNetSet& net = Net(set);
  const size_t start = net.NodeCount();
  std::set<Cidr> members;
  std::vector<std::string> texts;
  auto random = [&](bool v6) {
    std::array<uint8_t, 16> a{};
    if (!v6) {
      a = Mapped(static_cast<uint32_t>(rng()) & 0x0fffffffu);  // 0.0.0.0/4 keeps density up
    } else {
      for (int i = 0; i < 16; ++i)
        a[i] = static_cast<uint8_t>(rng());
      a[0] = 0x20, a[1] = 0x01, a[2] = 0, a[3] = 0, a[4] = a[4] & 0x0f;
    }
    return a;
  };
  // Without cleared host bits, two draws from the same network would count as different members,
  // and the lookups in want would miss.
  auto canonical = [](Cidr c) {
    for (int i = c.bits; i < 128; ++i)
      c.bytes[i / 8] &= static_cast<uint8_t>(~(1u << (7 - i % 8)));
    return c;
  };
  // Around the bitmap depths (/24 and /120) and the full lengths in particular; the oracle
  // looks up only the lengths members can have.
  static constexpr int kV6Lengths[] = {64, 72, 80, 88, 96, 100, 104, 108, 112, 116, 119, 120, 121, 124, 127, 128};
  while (members.size() < 100000) {
    bool v6 = rng() % 2;
    // IPv4 lengths run from /20 to /32, since 96 + 20 plus 0 to 12 gives 116 to 128. The loop in
    // want covers the same range, so the two must change together.
    int len = v6 ? kV6Lengths[rng() % std::size(kV6Lengths)] : 96 + 20 + static_cast<int>(rng() % 13);
    Cidr c = canonical({random(v6), len});
    // Only a new network is added and counted, so texts holds each member once and the loop ends
    // with exactly 100000.
    if (members.insert(c).second) {
      texts.push_back(Text(c));
      set->AddString(texts.back());
    }
  }
  // An address lies in a member exactly when one of its own prefixes is a member. Cutting it to
  // each possible length takes at most 13 set lookups for IPv4 and 16 for IPv6, where a scan would
  // take 100000 comparisons.
  auto want = [&](const std::array<uint8_t, 16>& a) {
    if (Covers(Cidr{Mapped(0), 96}, a)) {
      for (int len = 96 + 20; len <= 128; ++len) {
        if (members.contains(canonical({a, len})))
          return true;
      }
      return false;
    }
    for (int len : kV6Lengths) {
      if (members.contains(canonical({a, len})))
        return true;
    }
    return false;
  };
  int hits = 0;
  for (int i = 0; i < 100000; ++i) {
    std::array<uint8_t, 16> a;
    if (i % 3 == 0) {
      // Inside or next to a member.
      a = random(rng() % 2);
      // Length 0 sorts before every real length, so this finds the first member whose address is a
      // or higher. There may be none, and then the random address is kept.
      auto it = members.lower_bound({a, 0});
      if (it != members.end()) {
        a = it->bytes;
        a[15] ^= static_cast<uint8_t>(rng() % 4);
      }
    } else {
      a = random(rng() % 2);
    }
    const bool expected = want(a);
    ASSERT_EQ(net.ContainsAddress(a), expected) << stdx::inet::AddressText(a);
    hits += expected;
    if (Covers(Cidr{Mapped(0), 96}, a)) {
      // The last four bytes alone are the plain IPv4 form, which must give the same answer as the
      // mapped form.
      ASSERT_EQ(net.ContainsAddress(std::span<const uint8_t>(a).subspan(12)), expected);
    }
  }
  // The bounds guard the test itself: if nearly all lookups missed or nearly all hit, agreement
  // with the model would prove little.
  EXPECT_GT(hits, 10000) << "the lookups must reach members";
  EXPECT_LT(hits, 90000) << "and miss them too";
  for (const auto& t : texts) {
    set->RemoveString(t);
  }
  EXPECT_EQ(net.NodeCount(), start);
}

}  // namespace
}  // namespace nerova::app_policy::policystore
