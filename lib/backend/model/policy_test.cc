/*
 * Pins down the text and JSON forms of Rule and Policy, mostly by building a value with designated
 * initializers and comparing whole strings. The text tests call String() directly or through
 * Sprintf, and the net-list test checks how a single net and a list merge before printing. The
 * JSON tests share the policy built by FullPolicy: its encoding is held against a golden file and
 * then against Go's own encoder, after which net lists are decoded, re-encoded and made to fail.
 * No state passes between tests, so each can run alone.
 */
#include "lib/backend/model/policy.h"

#include "lib/backend/model/key_testing.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::model {
namespace {

namespace json = stdx::json;
using api::numorstring::Port;
using api::numorstring::Protocol;

// A rule with no member set prints only the default action.
TEST(RuleText, Empty) { EXPECT_EQ(Rule{}.String(), "Allow"); }

// The text forms of the documented examples.
TEST(RuleText, Examples) {
  // The source part comes before the destination part, and each part appears only when something
  // in it is set. A single port prints as one number and a range as first:last, so 8080 to 8090
  // becomes 8080:8090.
  Rule deny{.action = "deny",
            .protocol = Protocol::FromName("tcp"),
            .srcNet = Net("10.0.0.0/8"),
            .dstPorts = std::vector<Port>{Port::Single(80), Port{8080, 8090, ""}}};
  EXPECT_EQ(deny.String(), "deny tcp from cidr 10.0.0.0/8 to ports 80,8080:8090");

  // With action unset the text starts with the default Allow. A protocol given by number stays a
  // number, a negated member gets a leading "!", and the selector is quoted with its inner quotes
  // escaped.
  Rule numbered{.protocol = Protocol::FromNumber(6), .notICMPType = 3, .dstSelector = "app == \"db\""};
  EXPECT_EQ(numbered.String(), R"(Allow 6 !type 3 to selector "app == \"db\"")");

  // An HTTP match with methods only prints no httpPaths part, and it counts as a destination
  // condition, hence the "to".
  Rule http{.httpMatch = HTTPMatch{.methods = std::vector<std::string>{"GET", "POST"}}};
  EXPECT_EQ(http.String(), "Allow to httpMethods [GET POST]");

  // The action is printed as given, so lower-case "allow" here differs from the "Allow" of an
  // unset action. Each path shows both of its fields, the unset one with nothing after its colon.
  Rule paths{.action = "allow",
             .httpMatch = HTTPMatch{.paths = std::vector<api::HTTPPath>{{.exact = "/a"}, {.prefix = "/b/"}}}};
  EXPECT_EQ(paths.String(), "allow to httpPaths [{Exact:/a Prefix:} {Exact: Prefix:/b/}]");
}

// Every printed pair in order, on both sides; unprinted members leave no trace.
TEST(RuleText, EveryPrintedMember) {
  // Zero and negative numbers count as set: icmpCode 0 prints "code 0" and notICMPType -1 prints
  // "!type -1". The members that must leave no trace are ipVersion, srcService,
  // originalSrcSelector and metadata. The null entry of srcNets prints as <nil>.
  Rule r{.action = "next-tier",
         .ipVersion = 6,
         .protocol = Protocol::FromName("udp"),
         .notProtocol = Protocol::FromNumber(58),
         .icmpType = 8,
         .icmpCode = 0,
         .notICMPType = -1,
         .notICMPCode = 255,
         .srcTag = "t1",
         .srcNets = NetList{Net("fd00::/8"), std::nullopt},
         .srcSelector = "a\tb",
         .srcPorts = std::vector<Port>{Port{0, 0, "metrics"}},
         .srcService = "svc",
         .dstTag = "t2",
         .dstSelector = "has(x)",
         .dstNet = Net("192.168.0.0/16"),
         .dstPorts = std::vector<Port>{Port::Single(53)},
         .notSrcTag = "t3",
         .notSrcNet = Net("10.1.0.0/16"),
         .notSrcSelector = "b",
         .notSrcPorts = std::vector<Port>{Port::Single(1)},
         .notDstTag = "t4",
         .notDstSelector = "c",
         .notDstNets = NetList{Net("10.2.0.0/16")},
         .notDstPorts = std::vector<Port>{Port{5, 6, ""}},
         .originalSrcSelector = "never printed",
         .metadata = RuleMetadata{.annotations = std::map<std::string, std::string>{{"k", "v"}}}};
  // The x delimiter is needed because the text has(x)" holds a parenthesis followed by a quote,
  // which would end a plain raw string early. Positive conditions come before negated ones on each
  // side, and the tab in the source selector shows up as the two characters \t.
  EXPECT_EQ(r.String(),
            "next-tier udp !58 type 8 code 0 !type -1 !code 255 "
            R"x(from ports metrics tag t1 selector "a\tb" cidr fd00::/8,<nil> !ports 1 !tag t3 !selector "b" )x"
            "!cidr 10.1.0.0/16 "
            R"x(to ports 53 tag t2 selector "has(x)" cidr 192.168.0.0/16 !ports 5:6 !tag t4 !selector "c" )x"
            "!cidr 10.2.0.0/16");
  // Formatting with %v has to give the same text as String().
  EXPECT_EQ(stdx::gofmt::Sprintf("%v", Rule{.action = "deny"}), "deny");
}

// Each pair of single net and net list combines into one list, the single net last.
TEST(Rule, AllNets) {
  // The extra parentheses around some expected lists keep the commas between their braces from
  // splitting the macro's arguments; a list with one net does without them.
  Rule r{.srcNet = Net("10.0.0.0/8"), .srcNets = NetList{Net("192.168.0.0/16")}};
  EXPECT_EQ(r.AllSrcNets(), (NetList{Net("192.168.0.0/16"), Net("10.0.0.0/8")}));
  EXPECT_EQ(r.String(), "Allow from cidr 192.168.0.0/16,10.0.0.0/8");
  // The destination side has only the single net, so the result is a list of one.
  r.dstNet = Net("10.0.0.0/8");
  EXPECT_EQ(r.AllDstNets(), NetList{Net("10.0.0.0/8")});
  // Here only the list is set. Its null entry keeps its place instead of being dropped, so
  // positions in the result still match those in the input.
  r.notSrcNets = NetList{std::nullopt, Net("fd00::/8")};
  EXPECT_EQ(r.AllNotSrcNets(), (NetList{std::nullopt, Net("fd00::/8")}));
  // Neither notDstNet nor notDstNets is set, which gives an empty list.
  EXPECT_TRUE(r.AllNotDstNets().empty());
  EXPECT_EQ(JoinNets(r.AllNotSrcNets()), "<nil>,fd00::/8");
  EXPECT_EQ(JoinNets(NetList{}), "");
}

// The policy text forms, with Go's %g order forms.
TEST(PolicyText, Examples) {
  Policy basic{.tier = "default", .order = 100, .selector = "all()"};
  EXPECT_EQ(basic.String(),
            R"x(tier:default,order:100,selector:"all()",inbound:,outbound:,untracked:false,pre_dnat:false,)x"
            "apply_on_forward:false,types:");
  // An unset tier and order drop out together with their labels, while the selector, rule lists,
  // flags and types are printed even when empty or false.
  EXPECT_EQ(Policy{}.String(),
            R"(selector:"",inbound:,outbound:,untracked:false,pre_dnat:false,apply_on_forward:false,types:)");

  struct Order {
    double value;
    std::string_view text;
  };
  // The values sit on both sides of the points where %g changes form: 123456 has exponent 5 and
  // stays plain, 1000000 has exponent 6 and becomes 1e+06; 0.0001 stays plain while 1.5e-05 does
  // not. The sum 0.1 + 0.2 needs 17 digits to read back as the same double.
  constexpr Order kOrders[] = {{100, "100"},          {1.5, "1.5"},       {1000000, "1e+06"},
                               {1.5e-05, "1.5e-05"},  {0.0001, "0.0001"}, {123456, "123456"},
                               {-2.5e10, "-2.5e+10"}, {0, "0"},           {0.1 + 0.2, "0.30000000000000004"}};
  for (const Order& o : kOrders) {
    Policy p{.order = o.value};
    // With no tier set, order is the first item, so the text up to the first comma is the order
    // alone. The streamed value tells which row failed.
    EXPECT_EQ(p.String().substr(0, p.String().find(',')), "order:" + std::string(o.text)) << o.value;
  }

  // Rules and types are joined with ";", and an empty rule still shows up as Allow. The hints and
  // the staged action follow the types only when set, as the shorter texts above show. The
  // namespace and the annotations must not appear.
  Policy staged{.namespaceName = "not printed",
                .inboundRules = std::vector<Rule>{Rule{.action = "allow"}, Rule{.action = "deny", .srcTag = "x"}},
                .outboundRules = std::vector<Rule>{Rule{}},
                .selector = "a == 'b'",
                .doNotTrack = true,
                .annotations = std::map<std::string, std::string>{{"k", "v"}},
                .preDNAT = true,
                .applyOnForward = true,
                .types = std::vector<std::string>{"ingress", "egress"},
                .performanceHints = std::vector<std::string>{"AssumeNeededOnEveryNode"},
                .stagedAction = "Delete"};
  EXPECT_EQ(staged.String(),
            R"(selector:"a == 'b'",inbound:allow;deny from tag x,outbound:Allow,untracked:true,pre_dnat:true,)"
            "apply_on_forward:true,types:ingress;egress,performance_hints:[AssumeNeededOnEveryNode],"
            "staged_action:Delete");
}

// Builds the policy behind the "full policy" JSON case. It mixes values that are easy to lose or
// misprint: a zero icmpCode, a null entry in srcNets, ports as number, range and name, and an
// annotation with angle brackets, which Go's encoder escapes by default. The second inbound rule
// is empty, so a rule without members is encoded next to a full one. Changing any encoded value
// here also changes the golden file's expected text.
Policy FullPolicy() {
  Rule full{.action = "allow",
            .ipVersion = 4,
            .protocol = Protocol::FromName("tcp"),
            .notProtocol = Protocol::FromNumber(17),
            .icmpType = 8,
            .icmpCode = 0,
            .notICMPType = 3,
            .notICMPCode = 1,
            .srcTag = "a",
            .srcNet = Net("10.0.0.0/8"),
            .srcNets = NetList{Net("192.168.0.0/16"), std::nullopt},
            .srcSelector = "has(a)",
            .srcPorts = std::vector<Port>{Port::Single(80), Port{1, 2, ""}, Port{0, 0, "http"}},
            .srcService = "s1",
            .srcServiceNamespace = "n1",
            .dstTag = "b",
            .dstSelector = "has(b)",
            .dstNet = Net("fd00::/8"),
            .dstNets = NetList{Net("fd01::/16")},
            .dstPorts = std::vector<Port>{Port::Single(443)},
            .dstService = "s2",
            .dstServiceNamespace = "n2",
            .notSrcTag = "c",
            .notSrcNet = Net("10.1.0.0/16"),
            .notSrcNets = NetList{Net("10.2.0.0/16")},
            .notSrcSelector = "has(c)",
            .notSrcPorts = std::vector<Port>{Port::Single(1)},
            .notDstTag = "d",
            .notDstSelector = "has(d)",
            .notDstNet = Net("10.3.0.0/16"),
            .notDstNets = NetList{Net("10.4.0.0/16")},
            .notDstPorts = std::vector<Port>{Port::Single(2)},
            .originalSrcSelector = "o1",
            .originalSrcNamespaceSelector = "o2",
            .originalDstSelector = "o3",
            .originalDstNamespaceSelector = "o4",
            .originalNotSrcSelector = "o5",
            .originalNotDstSelector = "o6",
            .originalSrcServiceAccountNames = std::vector<std::string>{"sa1"},
            .originalSrcServiceAccountSelector = "o7",
            .originalDstServiceAccountNames = std::vector<std::string>{"sa2", "sa3"},
            .originalDstServiceAccountSelector = "o8",
            .httpMatch = HTTPMatch{.methods = std::vector<std::string>{"GET"},
                                   .paths = std::vector<api::HTTPPath>{{.exact = "/x"}}},
            .metadata = RuleMetadata{.annotations = std::map<std::string, std::string>{{"k", "<v>"}}}};
  return Policy{.namespaceName = "prod",
                .tier = "security",
                .order = 1e6,
                .inboundRules = std::vector<Rule>{full, Rule{}},
                .outboundRules = std::vector<Rule>{Rule{.action = "deny"}},
                .selector = "all()",
                .doNotTrack = true,
                .annotations = std::map<std::string, std::string>{{"a", "b"}},
                .preDNAT = true,
                .applyOnForward = true,
                .types = std::vector<std::string>{"ingress"},
                .performanceHints = std::vector<std::string>{"AssumeNeededOnEveryNode"},
                .stagedAction = "Learn"};
}

// Minimal and full values against their checked-in JSON and Go's encoding/json; both read back.
TEST(PolicyJson, GoldenAndGoReference) {
  // The minimal policy has to stay first, because the first line of the joined text is checked on
  // its own below.
  const std::vector<tests::GoJsonCase> cases = {
      tests::EncodedCase("minimal policy", "Policy", Policy{}),
      tests::EncodedCase("full policy", "Policy", FullPolicy()),
  };
  // One JSON document per line, in case order, forms the golden text.
  std::string texts;
  for (const tests::GoJsonCase& c : cases) {
    texts += c.json + "\n";
  }
  EXPECT_GOLDEN("lib/backend/model/testdata/policy.golden", texts);
  // An empty policy still writes its selector, and nothing else.
  EXPECT_EQ(texts.substr(0, texts.find('\n')), R"({"selector":""})");

  // The golden comparison stands before this line, so it has already run whether or not Go is
  // available.
  NEROVA_REQUIRE_GO();
  // The Go files supply the type definitions that the reference program encodes, and the same
  // cases go to both sides.
  tests::ExpectGoWritesSameJson(
      {"lib/backend/model/testdata/policy_reference.go", "api/numorstring/testdata/numorstring_types.go",
       "lib/net/testdata/net_types.go", "platform/k8s/meta/testdata/meta_types.go"},
      cases);
}

// A null entry of a net list reads as an absent entry; a bad net fails naming the field.
TEST(PolicyJson, NetLists) {
  // Negated members carry a "!" at the start of their JSON name. The test stops at the assertion
  // below if decoding fails, since the later lines read through the result.
  auto rule = json::Decode<Rule>(R"({"src_nets":["10.0.0.0/8",null],"!dst_net":"fd00::1"})");
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_EQ(rule->srcNets, (NetList{Net("10.0.0.0/8"), std::nullopt}));
  // A bare address is read as a net covering just that address, /128 for IPv6.
  EXPECT_EQ(rule->notDstNet, Net("fd00::1/128"));
  // Encoding writes the null entry back as null, and the address now carries its /128, so the
  // output differs from the input in that one place.
  EXPECT_EQ(*json::Encode(*rule), R"({"src_nets":["10.0.0.0/8",null],"!dst_net":"fd00::1/128"})");

  // The failure must be asserted before error() is read. Only the field name is looked for, which
  // leaves the rest of the message free to change.
  auto bad = json::Decode<Rule>(R"({"dst_nets":["nope"]})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("dst_nets"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace nerova::backend::model
