// The legacy v1 records: their JSON forms against a Go mirror (which keys are always written),
// the joined net lists, the text forms and the metadata accessors.

#include "lib/apis/v1/bgp_peer.h"
#include "lib/apis/v1/endpoints.h"
#include "lib/apis/v1/ippool.h"
#include "lib/apis/v1/node.h"
#include "lib/apis/v1/policy.h"
#include "lib/net/mac.h"
#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nerova::apis::v1 {
namespace {

namespace json = stdx::json;
using api::numorstring::Port;
using api::numorstring::Protocol;

// The revision "7" is the only place a 7 occurs in this pool. The JSON test searches the whole
// text for that digit to show that the revision is not written, so a 7 in the CIDR or another
// field would break it.
IPPool FullPool() {
  return {.typeMetadata = {.kind = "ipPool", .apiVersion = "v1"},
          .metadata = {.objectMetadata = {.revision = "7"}, .cidr = net::MustParseCIDR("10.1.0.0/16")},
          .spec = {.ipip = IPIPConfiguration{.enabled = true, .mode = "cross-subnet"}, .natOutgoing = true, .disabled = true}};
}

// Sets every field, with both an IPv4 and an IPv6 network. The MAC result is dereferenced
// unchecked, which relies on the literal being well formed.
WorkloadEndpointSpec FullWorkloadEndpoint() {
  return {.ipNetworks = std::vector{net::MustParseCIDR("10.0.0.5/32"), net::MustParseCIDR("fd00::5/128")},
          .ipNATs = std::vector<IPNAT>{{net::MustParseIP("10.0.0.5"), net::MustParseIP("172.16.0.5")}},
          .ipv4Gateway = net::MustParseIP("10.0.0.1"),
          .ipv6Gateway = net::MustParseIP("fd00::1"),
          .profiles = std::vector<std::string>{"kns.prod"},
          .interfaceName = "nrv0",
          .mac = *net::ParseMAC("0a:58:0a:00:00:05"),
          .ports = std::vector<EndpointPort>{{.name = "http", .protocol = Protocol::FromName("tcp"), .port = 80}},
          .allowSpoofedSourcePrefixes = std::vector{net::MustParseCIDR("192.168.0.0/24")}};
}

// Pairs of fields cover both forms of a value: protocol is a number and notProtocol a name; icmp
// has code 0 while notICMP has no code, so a zero code must stay distinct from an absent one. The
// source ports cover a single port, a range from 1000 to 2000 and a named port.
PolicySpec FullPolicy() {
  Rule rule{.action = "allow",
            .ipVersion = 4,
            .protocol = Protocol::FromNumber(6),
            .icmp = ICMPFields{.type = 8, .code = 0},
            .notProtocol = Protocol::FromName("udp"),
            .notICMP = ICMPFields{.type = 0},
            .source = {.tag = "t",
                       .net = net::MustParseCIDR("10.0.0.0/8"),
                       .nets = NetList{net::MustParseCIDR("10.1.0.0/16")},
                       .selector = "a == 'b'",
                       .ports = PortList{Port::Single(80), Port{1000, 2000, ""}, Port{0, 0, "http"}},
                       .notTag = "n",
                       .notNet = net::MustParseCIDR("10.2.0.0/16"),
                       .notNets = NetList{net::MustParseCIDR("10.3.0.0/16")},
                       .notSelector = "has(x)",
                       .notPorts = PortList{Port::Single(22)}}};
  // The order 10.5 has a fraction, so writing it as an integer would show. The second ingress rule
  // is empty to check a default rule nested in a list.
  return {.order = 10.5,
          .ingressRules = std::vector<Rule>{rule, Rule{}},
          .egressRules = std::vector<Rule>{Rule{.action = "deny"}},
          .selector = "all()",
          .doNotTrack = true,
          .preDNAT = true,
          .types = std::vector<PolicyType>{"ingress", "egress"}};
}

// Empty records write only their always-written keys; full ones every key, as Go does.
TEST(LegacyRecords, JsonMatchesGoReference) {
  const std::string emptyPool = tests::EncodeJsonOrFail(IPPool{});
  // An empty network writes as Go writes it, "<nil>" (which Go then cannot read back).
  EXPECT_EQ(emptyPool, R"({"kind":"","apiVersion":"","metadata":{"cidr":"\u003cnil\u003e"},"spec":{}})");
  EXPECT_EQ(tests::EncodeJsonOrFail(FullPool()).find("7"), std::string::npos) << "the revision is never written";
  // Source and destination are plain members without the omit flag, so they appear even when
  // empty, while each side's own keys are all omitted.
  EXPECT_EQ(tests::EncodeJsonOrFail(Rule{}), R"({"action":"","source":{},"destination":{}})");
  EXPECT_EQ(tests::EncodeJsonOrFail(EndpointPort{}), R"({"name":"","protocol":0,"port":0})");

  // The literal checks above do not depend on Go, so they come before this line.
  NEROVA_REQUIRE_GO();
  // IPPool is the one record here without a default-value case, since its empty CIDR would write
  // text that Go cannot read; a pool with only a CIDR stands in. The two OrchRef entries each set
  // one field: the first must still write an empty orchestrator, the second must leave nodeName
  // out.
  const std::vector<tests::GoJsonCase> cases = {
      {"IPPool", tests::EncodeJsonOrFail(IPPool{.metadata = {.cidr = net::MustParseCIDR("10.0.0.0/8")}})},
      {"IPPool", tests::EncodeJsonOrFail(FullPool())},
      {"BGPPeerMetadata", tests::EncodeJsonOrFail(BGPPeerMetadata{})},
      {"BGPPeerMetadata", tests::EncodeJsonOrFail(BGPPeerMetadata{
                              .scope = "node", .node = "node-1", .peerIP = net::MustParseIP("fd00::9")})},
      {"NodeSpec", tests::EncodeJsonOrFail(NodeSpec{})},
      {"NodeSpec", tests::EncodeJsonOrFail(NodeSpec{
                       .bgp = NodeBGPSpec{.asNumber = api::numorstring::ASNumber(64512),
                                          .ipv4Address = net::MustParseCIDR("10.0.0.1/24"),
                                          .ipv6Address = net::MustParseCIDR("fd00::1/64")},
                       .orchRefs = std::vector<OrchRef>{{.nodeName = "n"}, {.orchestrator = "k8s"}}})},
      {"WorkloadEndpointSpec", tests::EncodeJsonOrFail(WorkloadEndpointSpec{})},
      {"WorkloadEndpointSpec", tests::EncodeJsonOrFail(FullWorkloadEndpoint())},
      {"HostEndpointSpec", tests::EncodeJsonOrFail(HostEndpointSpec{})},
      {"HostEndpointSpec",
       tests::EncodeJsonOrFail(HostEndpointSpec{.interfaceName = "eth0",
                                                .expectedIPs = std::vector{net::MustParseIP("10.0.0.1")},
                                                .profiles = std::vector<std::string>{"p"},
                                                .ports = std::vector<EndpointPort>{{.name = "ssh", .port = 22}}})},
      {"PolicySpec", tests::EncodeJsonOrFail(PolicySpec{})},
      {"PolicySpec", tests::EncodeJsonOrFail(FullPolicy())},
  };
  tests::ExpectGoWritesSameJson({"lib/apis/v1/testdata/v1_reference.go", "platform/k8s/meta/testdata/meta_types.go",
                                 "api/numorstring/testdata/numorstring_types.go", "lib/net/testdata/net_types.go"},
                                cases);

  // What is written reads back as it was (the revision aside).
  for (const PolicySpec& spec : {PolicySpec{}, FullPolicy()}) {
    // Equality after decoding also covers which optionals are present. It holds because neither
    // spec carries a present but empty list, which would be left out of the JSON and come back
    // absent.
    Result<PolicySpec> back = json::Decode<PolicySpec>(tests::EncodeJsonOrFail(spec));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, spec);
  }
  // Takes addresses, networks, the MAC and a named protocol through text and back, so their
  // parsers must accept what their writers produce.
  Result<WorkloadEndpointSpec> wep = json::Decode<WorkloadEndpointSpec>(tests::EncodeJsonOrFail(FullWorkloadEndpoint()));
  ASSERT_TRUE(wep);
  EXPECT_EQ(*wep, FullWorkloadEndpoint());
}

// GetNets and GetNotNets share one helper, so each case loads the same values into both halves of
// the rule and expects the same answer from both.
TEST(LegacyRecords, JoinedNets) {
  const net::IPNet a = net::MustParseCIDR("10.0.0.0/8");
  const net::IPNet b = net::MustParseCIDR("10.1.0.0/16");
  const net::IPNet c = net::MustParseCIDR("fd00::/8");
  struct Case {
    const char* name;
    std::optional<net::IPNet> single;
    std::optional<NetList> list;
    std::optional<NetList> want;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"list alone", std::nullopt, NetList{b, c}, NetList{b, c}},
      {"a present empty list stays", std::nullopt, NetList{}, NetList{}},
      {"net alone", a, std::nullopt, NetList{a}},
      {"net with an empty list", a, NetList{}, NetList{a}},
      {"list, then net", a, NetList{b, c}, NetList{b, c, a}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const EntityRule rule{.net = tc.single, .nets = tc.list, .notNet = tc.single, .notNets = tc.list};
    EXPECT_EQ(rule.GetNets(), tc.want);
    EXPECT_EQ(rule.GetNotNets(), tc.want);
    EXPECT_EQ(rule.nets, tc.list) << "the rule's own list is not changed";
  }
}

TEST(LegacyRecords, TextFormsAndMetadata) {
  const IPPool pool = FullPool();
  EXPECT_EQ(pool.String(), "IPPool(CIDR=10.1.0.0/16)");
  EXPECT_EQ(IPPool{.metadata = {.cidr = net::MustParseCIDR("fd00::/64")}}.String(), "IPPool(CIDR=fd00::/64)");
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its comma and pass too many macro arguments.
  EXPECT_EQ((IPNAT{net::MustParseIP("10.0.0.5"), net::MustParseIP("172.16.0.5")}.String()), "10.0.0.5<>172.16.0.5");
  EXPECT_EQ(IPNAT{}.String(), "<nil><><nil>");

  // Comparing addresses rather than values proves that the accessor returns a reference to the
  // pool's own member, not a copy.
  EXPECT_EQ(&pool.GetTypeMetadata(), &pool.typeMetadata);
  EXPECT_EQ(pool.GetTypeMetadata().GetTypeMetadata().kind, "ipPool");
  // GetResourceMetadata returns a new view by value, yet the address it leads to is that of the
  // pool's own object metadata. The view refers to the pool, so it must not outlive it.
  EXPECT_EQ(&pool.GetResourceMetadata().GetObjectMetadata(), &pool.metadata.objectMetadata);
  EXPECT_EQ(pool.GetResourceMetadata().GetObjectMetadata().revision, "7");
  const BGPPeerMetadata peer{.objectMetadata = {.revision = "3"}, .scope = "global"};
  // The view is built straight from a record that has no base class and offers GetObjectMetadata.
  // The peer is a named variable so that it lives as long as the view.
  const unversioned::ResourceMetadata view(peer);
  EXPECT_EQ(view.GetObjectMetadata().revision, "3");
}

}  // namespace
}  // namespace nerova::apis::v1
