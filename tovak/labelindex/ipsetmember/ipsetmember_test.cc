/*
 * Exercises construction, text, identity, accessors and protocol matching through the public
 * functions. Small helpers parse literals into addresses and networks, which the tests pass to the
 * Make functions; the results are compared with literal expectations or with a member built by
 * another route. The tests share no state and can run in any order. Internal faults are checked by
 * expecting the Panic that the panic-level log call throws.
 */
#include "tovak/labelindex/ipsetmember/ipsetmember.h"

#include "lib/std/errors/panic.h"

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nerova::tovak::labelindex::ipsetmember {
namespace {

using api::numorstring::Protocol;
using Proto = ipsetmember::Protocol;

// The parse result is dereferenced unchecked, so text must be a valid address literal.
ip::Addr A(std::string_view text) { return *ip::FromString(text); }
ip::CIDR C(std::string_view text) { return ip::MustParseCIDROrIP(text); }

// Each constructor picks the member kind by content and writes the dataplane's member text.
TEST(IPSetMember, ConstructorsPickKindAndText) {
  struct Row {
    std::string_view name;
    IPSetMember member;
    IPSetMember::Kind kind;
    uint8_t version;
    std::string_view text;
  };
  using K = IPSetMember::Kind;
  const Row rows[] = {
      {"v4 /32 is an address", MakeCIDROrIPOnly(C("10.0.0.5/32")), K::kIPAddr, 4, "10.0.0.5/32"},
      {"v4 network", MakeCIDROrIPOnly(C("10.0.0.0/24")), K::kCIDR, 4, "10.0.0.0/24"},
      {"v6 /128 is an address", MakeCIDROrIPOnly(C("::1/128")), K::kIPAddr, 6, "::1/128"},
      {"v6 network", MakeCIDROrIPOnly(C("fd00::/64")), K::kCIDR, 6, "fd00::/64"},
      {"v4 /0", MakeCIDROrIPOnly(C("0.0.0.0/0")), K::kCIDR, 4, "0.0.0.0/0"},
      {"single address", MakeSingleIP(A("fd00::2")), K::kIPAddr, 6, "fd00::2/128"},
      {"no port, no protocol", MakeIPPortProto(A("10.0.0.1"), 0, Proto::kNone), K::kIPAddr, 4, "10.0.0.1/32"},
      {"tcp port", MakeIPPortProto(A("10.0.0.1"), 8080, Proto::kTCP), K::kIPPortProto, 4, "10.0.0.1,tcp:8080"},
      {"v6 udp port", MakeIPPortProto(A("fd00::1"), 53, Proto::kUDP), K::kIPPortProto, 6, "fd00::1,udp:53"},
      {"port 0 with a protocol", MakeIPPortProto(A("10.0.0.1"), 0, Proto::kTCP), K::kIPPortProto, 4, "10.0.0.1,tcp:0"},
      {"sctp top port", MakeIPPortProto(A("10.0.0.1"), 65535, Proto::kSCTP), K::kIPPortProto, 4,
       "10.0.0.1,sctp:65535"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.member.GetKind(), row.kind);
    EXPECT_EQ(row.member.Version(), row.version);
    EXPECT_EQ(row.member.ToProtobufFormat(), row.text);
    EXPECT_EQ(row.member.IsCIDROrIPOnly(), row.kind != K::kIPPortProto);
    // The conversion has to succeed for exactly the kinds the predicate accepts, hence the same
    // expectation on both lines.
    EXPECT_EQ(row.member.AsCIDROrIPOnly().has_value(), row.kind != K::kIPPortProto);
  }
}

// Members compare by kind, version and content, so equal contents are one hash-set entry.
TEST(IPSetMember, IdentityIsByKindVersionAndContent) {
  const IPSetMember fromCIDR = MakeCIDROrIPOnly(C("10.0.0.5/32"));
  EXPECT_EQ(fromCIDR, MakeSingleIP(A("10.0.0.5")));
  EXPECT_EQ(fromCIDR, MakeIPPortProto(A("10.0.0.5"), 0, Proto::kNone));
  EXPECT_NE(fromCIDR, MakeCIDROrIPOnly(C("10.0.0.4/31")));
  // Both hold sixteen zero address bytes; only the version bit in form_ (0 against 1) tells them
  // apart.
  EXPECT_NE(MakeSingleIP(A("0.0.0.0")), MakeSingleIP(A("::")));
  // Same address bytes and kind, so the stored prefix length, 24 against 25, is all that differs.
  EXPECT_NE(MakeCIDROrIPOnly(C("10.0.0.0/24")), MakeCIDROrIPOnly(C("10.0.0.0/25")));
  // A network of prefix n and a port member whose port happens to be n stay apart.
  EXPECT_NE(MakeCIDROrIPOnly(C("10.0.0.0/24")), MakeIPPortProto(A("10.0.0.0"), 24, Proto::kNone));
  EXPECT_NE(MakeIPPortProto(A("10.0.0.1"), 80, Proto::kTCP), MakeIPPortProto(A("10.0.0.1"), 80, Proto::kUDP));

  // Four members go in, but the first two are equal although built by different routes, so three
  // entries remain. This needs the hash to agree with equality.
  absl::flat_hash_set<IPSetMember> set{fromCIDR, MakeSingleIP(A("10.0.0.5")), MakeCIDROrIPOnly(C("10.0.0.4/31")),
                                       MakeIPPortProto(A("10.0.0.5"), 80, Proto::kTCP)};
  EXPECT_EQ(set.size(), 3u);
}

// CIDR, Addr, PortNumber and Protocol read each kind's fields back.
TEST(IPSetMember, Accessors) {
  const IPSetMember net = MakeCIDROrIPOnly(C("fd00:1::/48"));
  EXPECT_EQ(net.CIDR(), C("fd00:1::/48"));
  // The field behind PortNumber holds 48 here, the prefix length, and must not leak out as a port.
  EXPECT_EQ(net.PortNumber(), 0);
  const IPSetMember port = MakeIPPortProto(A("fd00::1"), 443, Proto::kTCP);
  // The reverse case: port 443 shares that field and must not be taken for a prefix, so the result
  // is the full-length /128.
  EXPECT_EQ(port.CIDR(), C("fd00::1/128"));
  EXPECT_EQ(port.Addr(), A("fd00::1"));
  EXPECT_EQ(port.PortNumber(), 443);
  EXPECT_EQ(port.Protocol(), Proto::kTCP);
  EXPECT_EQ(MakeSingleIP(A("10.1.2.3")).CIDR(), C("10.1.2.3/32"));

  EXPECT_EQ(net.String(), "v6CIDRMember(fd00:1::/48)");
  EXPECT_EQ(MakeSingleIP(A("10.1.2.3")).String(), "v4IPAddrMember(10.1.2.3/32)");
  EXPECT_EQ(port.String(), "v6IPPortProtoMember(fd00::1,443,tcp)");
}

// A port member without TCP, UDP or SCTP has no member text: an internal fault.
TEST(IPSetMember, PortMemberWithoutPortProtocolPanics) {
  // Building such a member is accepted; only asking for its text fails. The non-zero port matters
  // for kNone, since port 0 would give an address member, which has a valid text.
  for (Proto p : {Proto::kNone, Proto::kAny}) {
    const IPSetMember m = MakeIPPortProto(A("10.0.0.1"), 80, p);
    EXPECT_THROW((void)m.ToProtobufFormat(), Panic);
  }
}

TEST(Protocol, TextsMatchesAndProtocolFrom) {
  EXPECT_EQ(String(Proto::kNone), "none");
  EXPECT_EQ(String(Proto::kTCP), "tcp");
  EXPECT_EQ(String(Proto::kUDP), "udp");
  EXPECT_EQ(String(Proto::kSCTP), "sctp");
  EXPECT_EQ(String(Proto::kAny), "any");
  // 7 has no enumerator, but the enum's fixed uint8_t type makes the cast well defined, so String
  // falls through its switch.
  EXPECT_EQ(String(static_cast<Proto>(7)), "unknown");

  struct Match {
    Proto p;
    Protocol model;
    bool matches;
  };
  // Names and numbers treat kAny differently: it accepts any name, "icmp" included, but number 6
  // does not match it while number 0 does. The mixed-case names depend on the model name being
  // lower-cased before the comparison.
  const Match matches[] = {
      {Proto::kTCP, Protocol::FromName("TCP"), true},   {Proto::kTCP, Protocol::FromName("udp"), false},
      {Proto::kUDP, Protocol::FromName("Udp"), true},   {Proto::kSCTP, Protocol::FromName("SCTP"), true},
      {Proto::kAny, Protocol::FromName("icmp"), true},  {Proto::kAny, Protocol::FromNumber(0), true},
      {Proto::kTCP, Protocol::FromNumber(0), false},    {Proto::kTCP, Protocol::FromNumber(6), true},
      {Proto::kAny, Protocol::FromNumber(6), false},    {Proto::kUDP, Protocol::FromNumber(17), true},
  };
  for (const Match& m : matches) {
    SCOPED_TRACE(std::string(String(m.p)) + " vs " + m.model.String());
    EXPECT_EQ(MatchesModelProtocol(m.p, m.model), m.matches);
  }
  // The name form is essential here: with a number model kNone returns false and does not panic.
  EXPECT_THROW(MatchesModelProtocol(Proto::kNone, Protocol::FromName("tcp")), Panic);

  struct From {
    Protocol model;
    Proto want;
  };
  // Numbers 1 and 0 and the name "icmp" show the fallback: whatever is neither UDP nor SCTP
  // becomes kTCP, not only TCP itself.
  const From froms[] = {
      {Protocol::FromName("udp"), Proto::kUDP},  {Protocol::FromName("Sctp"), Proto::kSCTP},
      {Protocol::FromNumber(17), Proto::kUDP},   {Protocol::FromNumber(132), Proto::kSCTP},
      {Protocol::FromNumber(1), Proto::kTCP},    {Protocol::FromNumber(0), Proto::kTCP},
      {Protocol::FromName("TCP"), Proto::kTCP},  {Protocol::FromName("icmp"), Proto::kTCP},
  };
  for (const From& f : froms) {
    SCOPED_TRACE(f.model.String());
    EXPECT_EQ(ProtocolFrom(f.model), f.want);
  }
}

}  // namespace
}  // namespace nerova::tovak::labelindex::ipsetmember
