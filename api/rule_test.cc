/*
 * Runs the three check tables of the rule header against small hand-built records, then tests that
 * copies of a rule are independent and that decoding keeps empty and absent lists apart. The table
 * tests share one shape: a record, the messages expected from it, and a comparison of the whole
 * message list, so an unexpected extra failure breaks a case as surely as a missing one. An empty
 * list means the record passes every check in that table. Reasons are tested separately, by
 * position in each table.
 */
#include "api/rule.h"

#include "api/crd_check_testing.h"
#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {
namespace {

namespace json = stdx::json;
using numorstring::Port;
using numorstring::Protocol;

using crdchecktesting::Failures;

using Messages = std::vector<std::string_view>;

// The base passes every rule check, so a case built on it fails only through the fields it
// changes. Allow matters here: with another action, each HTTP case would also report the
// Allow-only message.
Rule AllowRule() { return Rule{.action = std::string(kActionAllow)}; }

// Each rule check accepts and refuses the rules the resource definition does.
TEST(RuleChecks, AcceptAndReject) {
  constexpr std::string_view kHttpTcp = "rules with HTTP match must have protocol TCP or unset";
  constexpr std::string_view kHttpAllow = "HTTP match is only valid on Allow rules";
  constexpr std::string_view kServicePorts = "ports and notPorts cannot be specified with services";
  constexpr std::string_view kIcmpProtocol = "ICMP fields require protocol to be ICMP or ICMPv6";
  constexpr std::string_view kIcmp4 = "protocol ICMP requires ipVersion 4";
  constexpr std::string_view kIcmp6 = "protocol ICMPv6 requires ipVersion 6";
  constexpr std::string_view kProtocolName =
      "protocol must be a name (TCP, UDP, ICMP, ICMPv6, SCTP, UDPLite) or a number in 1-255";

  struct Case {
    std::string_view name;
    Rule rule;
    Messages want;
  };
  Rule httpDeny = AllowRule();
  httpDeny.action = std::string(kActionDeny);
  // An HTTPMatch with no methods or paths still counts, because the check looks only at whether
  // http is present.
  httpDeny.http = HTTPMatch{};
  Rule httpUdp = AllowRule();
  httpUdp.http = HTTPMatch{.methods = std::vector<std::string>{"GET"}};
  httpUdp.protocol = Protocol::FromName("UDP");
  Rule httpNoProtocol = AllowRule();
  httpNoProtocol.http = HTTPMatch{};
  Rule httpSix = httpNoProtocol;
  // Number 6 must be accepted as TCP without any name to compare.
  httpSix.protocol = Protocol::FromNumber(6);
  Rule destServicePorts = AllowRule();
  // Designated initializers must follow the declaration order of EntityRule (services, ports,
  // notPorts), so reordering its members stops these cases from compiling.
  destServicePorts.destination = {.services = ServiceMatch{.name = "db"}, .ports = std::vector<Port>{Port::Single(80)}};
  Rule destServiceNotPorts = AllowRule();
  destServiceNotPorts.destination = {.services = ServiceMatch{.name = "db"},
                                     .notPorts = std::vector<Port>{Port::Single(80)}};
  Rule destServiceEmptyPorts = AllowRule();
  // A present but empty list counts as no ports, so this rule passes where the one with port 80
  // fails.
  destServiceEmptyPorts.destination = {.services = ServiceMatch{.name = "db"}, .ports = std::vector<Port>{}};
  Rule srcServicePorts = AllowRule();
  // The same criteria that fail on the destination pass here, because the check reads only
  // r.destination.
  srcServicePorts.source = {.services = ServiceMatch{.name = "db"}, .ports = std::vector<Port>{Port::Single(80)}};
  Rule icmpNoProtocol = AllowRule();
  icmpNoProtocol.icmp = ICMPFields{.type = 8};
  Rule icmpTcp = icmpNoProtocol;
  icmpTcp.protocol = Protocol::FromName("TCP");
  Rule icmpNumber = icmpNoProtocol;
  // 58 is the number of ICMPv6, so the ICMP fields copied from icmpNoProtocol become valid.
  icmpNumber.protocol = Protocol::FromNumber(58);
  Rule icmpV6 = AllowRule();
  icmpV6.protocol = Protocol::FromName("ICMP");
  // Only the ICMP row objects: it wants version 4 and finds 6. The ICMPv6 row passes because the
  // protocol is a different one.
  icmpV6.ipVersion = 6;
  Rule icmpNoVersion = AllowRule();
  icmpNoVersion.protocol = Protocol::FromName("ICMP");
  Rule icmp6V4 = AllowRule();
  icmp6V4.protocol = Protocol::FromNumber(58);
  icmp6V4.ipVersion = 4;
  Rule notIcmpV6 = AllowRule();
  // The notProtocol rows reuse the messages of the protocol rows. With protocol left unset, the
  // ICMP message can come only from the notProtocol row.
  notIcmpV6.notProtocol = Protocol::FromNumber(1);
  notIcmpV6.ipVersion = 6;
  Rule lowerTcp = AllowRule();
  // Names are compared with case included, so "tcp" matches none of the six.
  lowerTcp.protocol = Protocol::FromName("tcp");
  Rule zero = AllowRule();
  // 0 fits the numeric type but lies just below the accepted range of 1 to 255.
  zero.protocol = Protocol::FromNumber(0);
  Rule name256 = AllowRule();
  // 256 is one past the largest uint8_t, and as text it is none of the known names.
  name256.notProtocol = Protocol::FromName("256");
  Rule udpLite = AllowRule();
  udpLite.protocol = Protocol::FromName("UDPLite");
  // 255 is the upper bound and must pass; setting protocol and notProtocol together is allowed
  // too.
  udpLite.notProtocol = Protocol::FromNumber(255);

  const std::vector<Case> cases = {
      {"action only", AllowRule(), {}},
      {"http on Deny", httpDeny, {kHttpAllow}},
      {"http with UDP", httpUdp, {kHttpTcp}},
      {"http without protocol", httpNoProtocol, {}},
      {"http with protocol 6", httpSix, {}},
      {"destination services with ports", destServicePorts, {kServicePorts}},
      {"destination services with notPorts", destServiceNotPorts, {kServicePorts}},
      {"destination services with empty ports", destServiceEmptyPorts, {}},
      {"source services with ports", srcServicePorts, {}},
      {"icmp without protocol", icmpNoProtocol, {kIcmpProtocol}},
      {"icmp with TCP", icmpTcp, {kIcmpProtocol}},
      {"icmp with 58", icmpNumber, {}},
      {"ICMP with ipVersion 6", icmpV6, {kIcmp4}},
      {"ICMP without ipVersion", icmpNoVersion, {}},
      {"58 with ipVersion 4", icmp6V4, {kIcmp6}},
      {"notProtocol 1 with ipVersion 6", notIcmpV6, {kIcmp4}},
      {"lower-case tcp", lowerTcp, {kProtocolName}},
      {"protocol 0", zero, {kProtocolName}},
      {"notProtocol name 256", name256, {kProtocolName}},
      {"UDPLite and 255", udpLite, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Failures<Rule>(kRuleChecks, c.rule), c.want);
  }
  // Index 1 is the Allow-only HTTP check, so this line depends on the order of kRuleChecks.
  EXPECT_EQ(FieldErrorReasonText(kRuleChecks[1].reason), "FieldValueForbidden");
}

// Each entity check accepts and refuses the sources and destinations the definition does.
TEST(EntityRuleChecks, AcceptAndReject) {
  struct Case {
    std::string_view name;
    EntityRule entity;
    Messages want;
  };
  // A service with a name passes on its own, so each case that adds one field to it shows the
  // conflict with that field alone. An empty ServiceAccountMatch conflicts because presence is
  // enough, while an empty nets list does not.
  const ServiceMatch db{.name = "db"};
  const std::vector<Case> cases = {
      {"empty", EntityRule{}, {}},
      {"global() in namespaceSelector", EntityRule{.namespaceSelector = "global()"}, {}},
      {"global() in selector",
       EntityRule{.selector = "global()"},
       {"global() can only be used in an EntityRule namespaceSelector"}},
      {"services alone", EntityRule{.services = db}, {}},
      {"services with namespaceSelector",
       EntityRule{.namespaceSelector = "a == 'b'", .services = db},
       {"cannot specify NamespaceSelector and Services on the same rule"}},
      {"services with serviceAccounts",
       EntityRule{.services = db, .serviceAccounts = ServiceAccountMatch{}},
       {"cannot specify ServiceAccounts and Services on the same rule"}},
      {"services without a name",
       EntityRule{.services = ServiceMatch{.namespaceName = "x"}},
       {"services must specify a service name"}},
      {"services with notSelector",
       EntityRule{.services = db, .notSelector = "has(x)"},
       {"cannot specify Selector/NotSelector and Services on the same rule"}},
      {"services with notNets",
       EntityRule{.services = db, .notNets = std::vector<std::string>{"10.0.0.0/8"}},
       {"cannot specify Nets/NotNets and Services on the same rule"}},
      {"services with empty nets", EntityRule{.nets = std::vector<std::string>{}, .services = db}, {}},
      {"serviceAccounts and nets",
       EntityRule{.nets = std::vector<std::string>{"10.0.0.0/8"}, .serviceAccounts = ServiceAccountMatch{}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Failures<EntityRule>(kEntityRuleChecks, c.entity), c.want);
  }
}

// A code needs a type; a type alone, or both, pass.
TEST(ICMPChecks, CodeNeedsType) {
  // Zero is a real code: the check asks whether the optional holds a value, not whether that value
  // is nonzero.
  EXPECT_EQ(Failures<ICMPFields>(kICMPChecks, ICMPFields{.code = 0}),
            Messages{"ICMP code specified without an ICMP type"});
  // Likewise, type 0 counts as a type that is set.
  EXPECT_EQ(Failures<ICMPFields>(kICMPChecks, ICMPFields{.type = 0}), Messages{});
  EXPECT_EQ(Failures<ICMPFields>(kICMPChecks, ICMPFields{.type = 3, .code = 1}), Messages{});
  EXPECT_EQ(Failures<ICMPFields>(kICMPChecks, ICMPFields{}), Messages{});
}

// Each check reports the field-error reason the resource definitions give it.
TEST(RuleChecks, Reasons) {
  using enum FieldErrorReason;
  // Collects the reasons in table order, so adding, removing or moving a check means updating the
  // matching list below.
  auto reasons = [](const auto& checks) {
    std::vector<FieldErrorReason> out;
    for (const auto& check : checks) {
      out.push_back(check.reason);
    }
    return out;
  };
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(reasons(kRuleChecks), (std::vector{kInvalid, kForbidden, kForbidden, kInvalid, kInvalid, kInvalid,
                                               kInvalid, kInvalid, kInvalid, kInvalid}));
  EXPECT_EQ(reasons(kEntityRuleChecks),
            (std::vector{kInvalid, kForbidden, kForbidden, kRequired, kForbidden, kForbidden}));
  EXPECT_EQ(reasons(kICMPChecks), std::vector{kInvalid});
}

// A copy of a rule shares nothing with its source: ICMP, ports, annotations and absence survive.
TEST(Rule, CopiesAreIndependent) {
  Rule source{.action = "Allow",
              .icmp = ICMPFields{.type = 8, .code = 0},
              .source = {.ports = std::vector<Port>{}},
              .metadata = RuleMetadata{.annotations = std::map<std::string, std::string>{{"k", "v"}}}};
  Rule copy = source;
  // Each write goes through a different nested member of the copy: an optional record, a list and
  // a map. Shared storage in any of them would show up in source below.
  copy.icmp->code = 5;
  copy.source.ports->push_back(Port::Single(1));
  (*copy.metadata->annotations)["k"] = "changed";
  EXPECT_EQ(source.icmp->code, 0);
  EXPECT_TRUE(source.source.ports->empty()) << "a present empty list stays present and empty";
  EXPECT_FALSE(source.destination.ports.has_value()) << "an absent list stays absent";
  EXPECT_EQ(source.metadata->annotations->at("k"), "v");

  // Decoding must keep the same distinction: "ports":[] gives a present empty list, while a
  // missing key leaves the optional unset.
  auto back = json::Decode<Rule>(R"({"source":{"ports":[]},"destination":{}})");
  // ASSERT ends the test on a decoding error, before back is dereferenced.
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->source.ports.has_value());
  EXPECT_FALSE(back->destination.ports.has_value());
}

}  // namespace
}  // namespace nerova::api
