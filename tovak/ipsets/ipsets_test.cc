/*
 * Table-driven tests pin down how member texts become values, how those values print, how a family
 * is told from a text, and which message each misfit text logs. Values are checked in two
 * directions: several spellings must meet in one value, and members built by the ipsetmember
 * functions must survive being written out and parsed again. Failure cases need both the thrown
 * Panic and the captured log line, since the exception alone does not tell which check stopped the
 * text. Rows are independent, and a trace naming the input marks each failure.
 */
#include "tovak/ipsets/ipsets.h"

#include "lib/std/errors/panic.h"
#include "tests/support/log_capture.h"

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::ipsets {
namespace {

namespace ipsetmember = labelindex::ipsetmember;
using Proto = ipsetmember::Protocol;

// Dereferences the parse result unchecked, so the text must be a valid address.
ip::Addr A(std::string_view text) { return *ip::FromString(text); }
ip::CIDR C(std::string_view text) { return ip::MustParseCIDROrIP(text); }

// Texts of one member give equal values, and each value prints in its standard form.
TEST(CanonicaliseMember, EqualTextsGiveEqualValues) {
  // Each of texts must give want, and that value must print as string, whichever spelling it came
  // from.
  struct Row {
    std::string_view type;
    std::vector<std::string_view> texts;
    CanonicalMember want;
    std::string_view string;
  };
  const Row rows[] = {
      {kIPSetTypeHashIP, {"fd00::1", "fd00:0:0::0:1", "FD00::1"}, A("fd00::1"), "fd00::1"},
      {kIPSetTypeHashIP, {"10.0.0.1", "::ffff:10.0.0.1", "10.0.0.1/32"}, A("10.0.0.1"), "10.0.0.1"},
      {kIPSetTypeHashIP, {"10.0.0.0/24"}, A("10.0.0.0"), "10.0.0.0"},
      {kIPSetTypeHashNet, {"10.0.0.1", "10.0.0.1/32"}, C("10.0.0.1/32"), "10.0.0.1/32"},
      {kIPSetTypeHashNet, {"fd00::1"}, C("fd00::1/128"), "fd00::1/128"},
      {kIPSetTypeHashNet, {"10.0.0.5/24", "10.0.0.0/24"}, C("10.0.0.0/24"), "10.0.0.0/24"},
      {kIPSetTypeHashIPPort, {"10.0.0.1,tcp:80", "10.0.0.1,TCP:80", "::ffff:10.0.0.1,Tcp:80"},
       V4IPPort{A("10.0.0.1").V4()[0], 80, Proto::kTCP}, "10.0.0.1,tcp:80"},
      {kIPSetTypeHashIPPort, {"fd00:0::1,udp:53", "FD00::1,UDP:53"}, V6IPPort{A("fd00::1").V6()[0], 53, Proto::kUDP},
       "fd00::1,udp:53"},
      {kIPSetTypeHashIPPort, {"10.0.0.2,sctp:0"}, V4IPPort{A("10.0.0.2").V4()[0], 0, Proto::kSCTP}, "10.0.0.2,sctp:0"},
      {kIPSetTypeBitmapPort, {"80", "v4,80", "v6,80"}, Port{80}, "80"},
      {kIPSetTypeBitmapPort, {"65535"}, Port{65535}, "65535"},
      {kIPSetTypeHashNetNet, {"10.0.0.1,10.1.0.0/16", "10.0.0.1/32,10.1.2.3/16"},
       NetNet{C("10.0.0.1/32"), C("10.1.0.0/16")}, "10.0.0.1/32,10.1.0.0/16"},
  };
  for (const Row& row : rows) {
    for (std::string_view text : row.texts) {
      SCOPED_TRACE(std::string(row.type) + " " + std::string(text));
      const CanonicalMember got = CanonicaliseMember(row.type, text);
      EXPECT_EQ(got, row.want);
      EXPECT_EQ(got.String(), row.string);
    }
  }
  // The first two texts must agree in hash as well as in equality to fall together. The third
  // holds a network, another kind in the variant, so it stays apart and the size is 2.
  absl::flat_hash_set<CanonicalMember> set{CanonicaliseMember(kIPSetTypeHashIP, "10.0.0.1"),
                                           CanonicaliseMember(kIPSetTypeHashIP, "::ffff:10.0.0.1"),
                                           CanonicaliseMember(kIPSetTypeHashNet, "10.0.0.1")};
  EXPECT_EQ(set.size(), 2u) << "an address and its /32 network are different members";
}

// Every member kind of the calculation graph, in both families, goes out as its member text
// and comes back as the value of the same content.
TEST(CanonicaliseMember, RoundTripsGraphMembers) {
  struct Row {
    ipsetmember::IPSetMember member;
    std::string_view type;
    CanonicalMember want;
  };
  const Row rows[] = {
      {ipsetmember::MakeSingleIP(A("10.0.0.1")), kIPSetTypeHashIP, A("10.0.0.1")},
      {ipsetmember::MakeSingleIP(A("::ffff:10.0.0.9")), kIPSetTypeHashIP, A("10.0.0.9")},
      {ipsetmember::MakeSingleIP(A("fd00::1")), kIPSetTypeHashIP, A("fd00::1")},
      {ipsetmember::MakeSingleIP(A("10.0.0.1")), kIPSetTypeHashNet, C("10.0.0.1/32")},
      {ipsetmember::MakeCIDROrIPOnly(C("10.0.0.0/24")), kIPSetTypeHashNet, C("10.0.0.0/24")},
      {ipsetmember::MakeCIDROrIPOnly(C("fd00::/64")), kIPSetTypeHashNet, C("fd00::/64")},
      {ipsetmember::MakeCIDROrIPOnly(C("0.0.0.0/1")), kIPSetTypeHashNet, C("0.0.0.0/1")},
      {ipsetmember::MakeIPPortProto(A("10.0.0.1"), 8080, Proto::kTCP), kIPSetTypeHashIPPort,
       V4IPPort{A("10.0.0.1").V4()[0], 8080, Proto::kTCP}},
      {ipsetmember::MakeIPPortProto(A("fd00::1"), 53, Proto::kUDP), kIPSetTypeHashIPPort,
       V6IPPort{A("fd00::1").V6()[0], 53, Proto::kUDP}},
      {ipsetmember::MakeIPPortProto(A("fd00::2"), 65535, Proto::kSCTP), kIPSetTypeHashIPPort,
       V6IPPort{A("fd00::2").V6()[0], 65535, Proto::kSCTP}},
  };
  for (const Row& row : rows) {
    const std::string text = row.member.ToProtobufFormat();
    SCOPED_TRACE(text);
    EXPECT_EQ(CanonicaliseMember(row.type, text), row.want);
    // Ties the colon test on the text to the family the member itself reports. A change in how
    // members are written could break this even while parsing still works.
    EXPECT_EQ(IPSetType(row.type).IsMemberIPV6(text), row.member.Version() == 6);
  }
}

TEST(IPSetType, FamiliesTypesAndIPv6Members) {
  struct Row {
    std::string_view type, member;
    bool v6;
  };
  const Row rows[] = {
      {kIPSetTypeHashIP, "10.0.0.1", false},          {kIPSetTypeHashIP, "fd00::1", true},
      {kIPSetTypeHashNet, "fd00::/64", true},         {kIPSetTypeHashIPPort, "10.0.0.1,tcp:80", false},
      {kIPSetTypeHashIPPort, "fd00::1,tcp:80", true}, {kIPSetTypeBitmapPort, "v6,80", true},
      {kIPSetTypeBitmapPort, "v4,80", false},         {kIPSetTypeBitmapPort, "80", false},
      {kIPSetTypeBitmapPort, "v6", false},            {kIPSetTypeHashNetNet, "fd00::/8,fd01::/16", true},
      {kIPSetTypeHashNetNet, "10.0.0.0/8,10.1.0.0/16", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + std::string(row.member));
    EXPECT_EQ(IPSetType(row.type).IsMemberIPV6(row.member), row.v6);
  }
  for (std::string_view t : {kIPSetTypeHashIP, kIPSetTypeHashIPPort, kIPSetTypeHashNet, kIPSetTypeHashNetNet,
                             kIPSetTypeBitmapPort}) {
    EXPECT_TRUE(IPSetType(t).IsValid()) << t;
  }
  // A well-formed name outside the five types must be refused, and so must the empty text that a
  // default-constructed type holds.
  EXPECT_FALSE(IPSetType("list:set").IsValid());
  EXPECT_FALSE(IPSetType("").IsValid());
  EXPECT_EQ(IPFamily(kIPFamilyV4).Version(), 4);
  EXPECT_EQ(IPFamily(kIPFamilyV6).Version(), 6);
  EXPECT_TRUE(IPFamily("inet6").IsValid());
  // "inet7" begins with "inet", so a prefix comparison would wrongly accept it.
  EXPECT_EQ(IPFamily("inet7").Version(), 0);
  EXPECT_FALSE(IPFamily("inet7").IsValid());
}

// Texts that do not fit their set type are internal faults: each takes the panic-level path
// with its own message, and none reads past the end of its text.
TEST(CanonicaliseMember, MisfitTextsPanic) {
  struct Row {
    std::string_view type, member, message;
  };
  const Row rows[] = {
      {kIPSetTypeHashIP, "nonsense", "Failed to parse IP"},
      {kIPSetTypeHashIP, "", "Failed to parse IP"},
      {kIPSetTypeHashNet, "10.0.0.0/33", "Failed to parse CIDR"},
      {kIPSetTypeHashIPPort, "10.0.0.1", "Failed to parse IP,port IP set member"},
      {kIPSetTypeHashIPPort, "10.0.0.1,tcp:80,x", "Failed to parse IP,port IP set member"},
      {kIPSetTypeHashIPPort, "10.0.0.1/32,tcp:80", "Failed to parse IP part of IP,port member"},
      {kIPSetTypeHashIPPort, "10.0.0.1,icmp:80", "Unknown protocol"},
      {kIPSetTypeHashIPPort, "10.0.0.1,:80", "Unknown protocol"},
      {kIPSetTypeHashIPPort, "10.0.0.1,tcp", "Bad port"},
      {kIPSetTypeHashIPPort, "10.0.0.1,tcp:http", "Bad port"},
      {kIPSetTypeHashIPPort, "10.0.0.1,tcp:", "Bad port"},
      {kIPSetTypeHashIPPort, "10.0.0.1,tcp:65536", "Bad port range (should be between 0 and 65535)"},
      {kIPSetTypeHashIPPort, "10.0.0.1,tcp:-1", "Bad port range (should be between 0 and 65535)"},
      {kIPSetTypeBitmapPort, "", "Unknown IPSetType"},
      {kIPSetTypeBitmapPort, "v", "Unknown IPSetType"},
      {kIPSetTypeBitmapPort, "v4", "Unknown IPSetType"},
      {kIPSetTypeBitmapPort, "v4,", "Unknown IPSetType"},
      {kIPSetTypeBitmapPort, "65536", "Unknown IPSetType"},
      {kIPSetTypeBitmapPort, "port", "Unknown IPSetType"},
      {kIPSetTypeHashNetNet, "10.0.0.0/8", "Failed to parse CIDR"},
      {"list:set", "10.0.0.1", "Unknown IPSetType"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " \"" + std::string(row.member) + "\"");
    // A new capture for each row, started before the call, ties the first panic line to this row's
    // text.
    tests::LogCapture logs;
    EXPECT_THROW(CanonicaliseMember(row.type, row.member), Panic);
    const auto panics = logs.LinesAt(platform::log::Level::kPanic);
    // An assertion that ends the test, because front() on an empty list is undefined.
    ASSERT_FALSE(panics.empty());
    // The whole message is compared, which keeps "Bad port" apart from the longer range message.
    EXPECT_EQ(panics.front().message, row.message);
  }

  // The family test has its own checks for pairs. A lone "fd00::/8" is refused for its count of
  // pieces, where CanonicaliseMember would report a network that fails to parse. Two valid
  // networks of different families are refused as well.
  const Row ipv6Rows[] = {
      {kIPSetTypeHashNetNet, "fd00::/8", "Is not type IPSetTypeHashNetNet"},
      {kIPSetTypeHashNetNet, "fd00::/8,10.0.0.0/8", "Each cidr has different version"},
      {"list:set", "x", "Unknown IPSetType"},
  };
  for (const Row& row : ipv6Rows) {
    SCOPED_TRACE(std::string(row.type) + " " + std::string(row.member));
    tests::LogCapture logs;
    EXPECT_THROW(IPSetType(row.type).IsMemberIPV6(row.member), Panic);
    const auto panics = logs.LinesAt(platform::log::Level::kPanic);
    ASSERT_FALSE(panics.empty());
    EXPECT_EQ(panics.front().message, row.message);
  }
}

}  // namespace
}  // namespace nerova::tovak::ipsets
