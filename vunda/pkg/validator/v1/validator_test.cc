// The legacy v1 validator: its tag rules at their edges, its struct rules on the legacy records
// and the model values, one table per family with the exact field name and reason.

#include "vunda/pkg/validator/v1/validator.h"

#include "lib/apis/v1/bgp_peer.h"
#include "lib/apis/v1/endpoints.h"
#include "lib/apis/v1/ippool.h"
#include "lib/apis/v1/node.h"
#include "lib/apis/v1/policy.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/values.h"
#include "lib/errors/errors.h"
#include "lib/std/json/fields.h"
#include "tests/support/validation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::vunda::pkg::validator::v1 {
namespace {

namespace legacy = apis::v1;
namespace json = stdx::json;
using api::numorstring::Port;
using api::numorstring::Protocol;
using Findings = std::vector<std::string>;

// Every field of the failure as "name (reason)"; a tag rule's failure has an empty reason.
template <class T>
Findings FindingsOf(const T& value) {
  return tests::ValidationFindings(Validate(value), tests::FindingForm::kNameReason);
}

// One text field under each tag rule that works on text.
struct Texts {
  // Each case sets just the fields it is about; the others stay empty, and JsonFields below
  // decides whether their rules still run.
  std::string interfaceName{};
  std::string name{};
  std::string namespacedName{};
  std::string tag{};
  std::string action{};
  std::string backendAction{};
  std::string scope{};
  std::string mode{};
  std::string policyType{};
  std::string portName{};
  std::string sourceAddress{};
  std::string selector{};
  std::optional<std::map<std::string, std::string>> labels{};

  // The third argument holds the validation tags. A rule behind omitempty is skipped for an empty
  // field; name, for one, would reject empty text. backendAction, mode and selector have no
  // omitempty, so their rules run in every case of the table and have to accept an empty string. A
  // finding shows the field name with an upper-case first letter: interfaceName gives
  // "InterfaceName ()".
  static constexpr auto JsonFields() {
    return json::Fields("Texts", json::Field("interfaceName", &Texts::interfaceName, "omitempty,interface"),
                        json::Field("name", &Texts::name, "omitempty,name"),
                        json::Field("namespacedName", &Texts::namespacedName, "omitempty,namespacedName"),
                        json::Field("tag", &Texts::tag, "omitempty,tag"),
                        json::Field("action", &Texts::action, "omitempty,action"),
                        json::Field("backendAction", &Texts::backendAction, "backendAction"),
                        json::Field("scope", &Texts::scope, "omitempty,scopeglobalornode"),
                        json::Field("mode", &Texts::mode, "ipIpMode"),
                        json::Field("policyType", &Texts::policyType, "omitempty,policyType"),
                        json::Field("portName", &Texts::portName, "omitempty,portName"),
                        json::Field("sourceAddress", &Texts::sourceAddress, "omitempty,sourceAddress"),
                        json::Field("selector", &Texts::selector, "selector"),
                        json::Field("labels", &Texts::labels, "omitempty,labels"));
  }
};

// Limits are tested from both sides, for example 15 and 16 characters for an interface, 128 and
// 129 for a name. The findings are compared as vectors, so their order counts: Name comes before
// Tag, as in JsonFields.
TEST(LegacyValidator, TagRules) {
  struct Case {
    const char* name;
    Texts texts;
    Findings findings;
  };
  // The rules compare case: deny passes and Deny fails. next-tier is a backend action but no
  // action, and pass is the reverse. In the label cases the empty value of x is accepted, and 64
  // characters are one more than labelValue allows.
  const Case cases[] = {
      {"all empty or absent", {}, {}},
      {"interface *, 15 characters", {.interfaceName = "*"}, {}},
      {"interface of 15", {.interfaceName = std::string(15, 'e')}, {}},
      {"interface of 16", {.interfaceName = std::string(16, 'e')}, {"InterfaceName ()"}},
      {"name and tag of 128", {.name = std::string(128, 'n'), .tag = std::string(128, 't')}, {}},
      {"name and tag of 129", {.name = std::string(129, 'n'), .tag = std::string(129, 't')}, {"Name ()", "Tag ()"}},
      {"a slash: not a name, a namespaced name", {.name = "a/b", .namespacedName = "a/b"}, {"Name ()"}},
      {"action deny", {.action = "deny"}, {}},
      {"action Deny", {.action = "Deny"}, {"Action ()"}},
      {"action next-tier", {.action = "next-tier"}, {"Action ()"}},
      {"backend action next-tier", {.backendAction = "next-tier"}, {}},
      {"backend action pass", {.backendAction = "pass"}, {"BackendAction ()"}},
      {"scopes", {.scope = "node"}, {}},
      {"scope Global", {.scope = "Global"}, {"Scope ()"}},
      {"IPIP modes", {.mode = "cross-subnet"}, {}},
      {"IPIP mode Always", {.mode = "Always"}, {"Mode ()"}},
      {"policy type Ingress", {.policyType = "Ingress"}, {"PolicyType ()"}},
      {"port names", {.portName = "http-2"}, {}},
      {"port name with two hyphens", {.portName = "a--b"}, {"PortName ()"}},
      {"source address", {.sourceAddress = "UseNodeIP"}, {}},
      {"source address of another case", {.sourceAddress = "usenodeip"}, {"SourceAddress ()"}},
      {"bad selector", {.selector = "a == "}, {"Selector ()"}},
      {"labels", {.labels = std::map<std::string, std::string>{{"a.b/c", "v-1"}, {"x", ""}}}, {}},
      {"label key with a blank", {.labels = std::map<std::string, std::string>{{"a b", "v"}}}, {"Labels ()"}},
      {"label value of 64", {.labels = std::map<std::string, std::string>{{"a", std::string(64, 'v')}}}, {"Labels ()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindingsOf(c.texts), c.findings);
  }

  // The selector depth limit is 1000 parentheses.
  Texts deep{.selector = std::string(1000, '(') + "all()" + std::string(1000, ')')};
  // 1000 pairs of parentheses around all() are the deepest accepted nesting; one more pair must
  // fail, so a limit changed in either direction breaks one of the two checks.
  EXPECT_EQ(FindingsOf(deep), Findings{});
  deep.selector = std::string(1001, '(') + "all()" + std::string(1001, ')');
  EXPECT_EQ(FindingsOf(deep), Findings{"Selector ()"});
}

// Wraps the rule in a policy as its only ingress rule, so the checks also show that validation
// descends into the list. The findings name the field within the rule, such as Source.Ports,
// without the policy or an index.
legacy::PolicySpec PolicyWith(legacy::Rule rule) {
  return {.ingressRules = std::vector<legacy::Rule>{std::move(rule)}};
}

TEST(LegacyValidator, RulesProtocolsAndPorts) {
  const auto cidr = [](std::string_view text) { return net::MustParseCIDR(text); };
  const Port named{0, 0, "http"};
  struct Case {
    const char* name;
    legacy::Rule rule;
    Findings findings;
  };
  // Two reasons for two situations: without a protocol only numeric ports are refused, and a named
  // port passes; with a protocol that carries no ports, such as icmp, a named port is refused too.
  const std::string numeric = "rules with numeric port or port range must set protocol to TCP or UDP or SCTP";
  const std::string noPorts = "rules that specify ports must set protocol to TCP or UDP or SCTP";
  // A range fails when min exceeds max, as in 80:70. Net on the source conflicts even with NotNets
  // on the destination, but an empty list does not count as set. The address family must agree
  // across the two sides: an IPv4 source with an IPv6 destination is reported at the destination.
  // IP version 5 fails its tag rule, and the ICMP check still runs, so both findings appear.
  const Case cases[] = {
      {"protocol 0", {.action = "allow", .protocol = Protocol::FromNumber(0)}, {"Protocol (protocol number invalid)"}},
      {"protocol text 6", {.action = "allow", .protocol = Protocol::FromName("6")}, {}},
      {"protocol TCP", {.action = "allow", .protocol = Protocol::FromName("TCP")}, {"Protocol (protocol name invalid)"}},
      {"protocol tcp", {.action = "allow", .notProtocol = Protocol::FromName("tcp")}, {}},
      {"port 0:0", {.action = "allow", .protocol = Protocol::FromName("tcp"), .destination = {.ports = legacy::PortList{Port{}}}},
       {"Port (port range invalid, port number must be between 0 and 65536)"}},
      {"port 80:70",
       {.action = "allow", .protocol = Protocol::FromName("tcp"), .destination = {.ports = legacy::PortList{Port{80, 70, ""}}}},
       {"Port (port range invalid)"}},
      {"named port with numbers",
       {.action = "allow", .protocol = Protocol::FromName("tcp"), .source = {.ports = legacy::PortList{Port{1, 1, "http"}}}},
       {"Port (named port invalid, if name is specified, min and max should be 0)"}},
      {"numeric ports without protocol",
       {.action = "allow", .source = {.ports = legacy::PortList{Port::Single(80)}}, .destination = {.notPorts = legacy::PortList{named, Port::Single(9)}}},
       {"Source.Ports (" + numeric + ")", "Destination.NotPorts (" + numeric + ")"}},
      {"named port without protocol", {.action = "allow", .destination = {.ports = legacy::PortList{named}}}, {}},
      {"icmp with ports",
       {.action = "allow", .protocol = Protocol::FromName("icmp"), .source = {.notPorts = legacy::PortList{named}}},
       {"Source.NotPorts (" + noPorts + ")"}},
      {"net with nets",
       {.action = "allow", .source = {.net = cidr("10.0.0.0/8")}, .destination = {.notNets = legacy::NetList{cidr("10.1.0.0/16")}}},
       {"Source/Destination.Net/Nets (only one of Net and Nets fields allowed)"}},
      {"net with an empty nets list", {.action = "allow", .source = {.net = cidr("10.0.0.0/8"), .nets = legacy::NetList{}}}, {}},
      {"families across sides",
       {.action = "allow", .source = {.net = cidr("10.0.0.0/8")}, .destination = {.net = cidr("fd00::/8")}},
       {"Destination.Net(s) (rule contains both IPv4 and IPv6 CIDRs)"}},
      {"IP version 6 against an IPv4 source",
       {.action = "allow", .ipVersion = 6, .source = {.nets = legacy::NetList{cidr("10.0.0.0/8")}}},
       {"Source.Net(s) (rule IP version doesn't match CIDR version)"}},
      {"both families in one negation",
       {.action = "allow", .destination = {.notNets = legacy::NetList{cidr("10.0.0.0/8"), cidr("fd00::/8")}}},
       {"Destination.NotNet(s) (rule contains both IPv4 and IPv6 CIDRs)"}},
      {"IP version 5 and an ICMP code alone",
       {.action = "allow", .ipVersion = 5, .icmp = legacy::ICMPFields{.code = 1}},
       {"IPVersion ()", "Code (ICMP code specified without an ICMP type)"}},
      {"action Allow", {.action = "Allow"}, {"Action ()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindingsOf(PolicyWith(c.rule)), c.findings);
  }

  legacy::PolicySpec spec{.egressRules = std::vector<legacy::Rule>{{.action = "deny"}},
                          .doNotTrack = true,
                          .preDNAT = true,
                          .types = std::vector<legacy::PolicyType>{"egress", "ingress", "egress"}};
  // Each of the two egress entries gives the PreDNAT finding, and the repeated one gives the
  // duplicate finding as well, which makes three for Types.
  EXPECT_EQ(FindingsOf(spec),
            (Findings{"PolicySpec.PreDNAT (PreDNAT and DoNotTrack cannot both be true, for a given PolicySpec)",
                      "PolicySpec.EgressRules (PreDNAT PolicySpec cannot have any EgressRules)",
                      "PolicySpec.Types (PreDNAT PolicySpec cannot have 'egress' Type)",
                      "PolicySpec.Types (PreDNAT PolicySpec cannot have 'egress' Type)",
                      "PolicySpec.Types ('egress' type specified more than once)"}));
}

TEST(LegacyValidator, Records) {
  const auto cidr = [](std::string_view text) { return net::MustParseCIDR(text); };
  const auto ip = [](std::string_view text) { return net::MustParseIP(text); };
  struct PoolCase {
    const char* name;
    legacy::IPPool pool;
    Findings findings;
  };
  const PoolCase pools[] = {
      {"a /26", {.metadata = {.cidr = cidr("10.0.0.0/26")}}, {}},
      {"an enabled /27", {.metadata = {.cidr = cidr("10.0.0.0/27")}},
       {"CIDR (IP pool size is too small (min /26) for use with Nerova IPAM)"}},
      {"a disabled /27", {.metadata = {.cidr = cidr("10.0.0.0/27")}, .spec = {.disabled = true}}, {}},
      {"an IPv6 /123", {.metadata = {.cidr = cidr("fd00::/123")}},
       {"CIDR (IP pool size is too small (min /122) for use with Nerova IPAM)"}},
      {"host bits", {.metadata = {.cidr = net::IPNet(ip("10.0.0.1"), cidr("10.0.0.0/24").mask)}},
       {"CIDR (IP pool CIDR is not strictly masked)"}},
      {"IPv4 link local", {.metadata = {.cidr = cidr("169.254.1.0/24")}},
       {"CIDR (IP pool range overlaps with IPv4 Link Local range 169.254.0.0/16)"}},
      {"a pool holding the link-local range", {.metadata = {.cidr = cidr("169.0.0.0/8")}},
       {"CIDR (IP pool range overlaps with IPv4 Link Local range 169.254.0.0/16)"}},
      {"IPv6 link local with IPIP",
       {.metadata = {.cidr = cidr("fe80::/64")}, .spec = {.ipip = legacy::IPIPConfiguration{.enabled = true}}},
       {"IPIP.Enabled (IPIP is not supported on an IPv6 IP pool)",
        "CIDR (IP pool range overlaps with IPv6 Link Local range fe80::/10)"}},
      {"no address: nothing checked", {.spec = {.ipip = legacy::IPIPConfiguration{.mode = "bad"}}}, {"Mode ()"}},
  };
  for (const PoolCase& c : pools) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindingsOf(c.pool), c.findings);
  }

  struct EndpointCase {
    const char* name;
    legacy::WorkloadEndpointSpec spec;
    Findings findings;
  };
  const EndpointCase endpoints[] = {
      {"single addresses and gateways",
       {.ipNetworks = std::vector{cidr("10.0.0.5/32"), cidr("fd00::5/128")},
        .ipNATs = std::vector<legacy::IPNAT>{{ip("10.0.0.5"), ip("172.16.0.5")}},
        .ipv4Gateway = ip("10.0.0.1"),
        .ipv6Gateway = ip("fd00::1"),
        .profiles = std::vector<std::string>{"kns.a/b"},
        .interfaceName = "nrv0"},
       {}},
      {"a /24, once",
       {.ipNetworks = std::vector{cidr("10.0.0.0/24"), cidr("10.0.1.5/32")}, .interfaceName = "nrv0"},
       {"IPNetworks (IP network contains multiple addresses)"}},
      {"gateways of the wrong families",
       {.ipv4Gateway = ip("fd00::1"), .ipv6Gateway = ip("10.0.0.1"), .interfaceName = "nrv0"},
       {"IPv4Gateway (invalid IPv4 gateway address specified)", "IPv6Gateway (invalid IPv6 gateway address specified)"}},
      {"NAT outside, of another family",
       {.ipNetworks = std::vector{cidr("10.0.0.5/32")},
        .ipNATs = std::vector<legacy::IPNAT>{{ip("10.0.0.6"), ip("fd00::6")}},
        .interfaceName = "nrv0"},
       {"ExternalIP (mismatched IP versions)", "IPNATs (NAT is not in the endpoint networks)"}},
      {"no interface name", {}, {"InterfaceName ()"}},
  };
  for (const EndpointCase& c : endpoints) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindingsOf(c.spec), c.findings);
  }

  EXPECT_EQ(FindingsOf(legacy::HostEndpointSpec{}),
            Findings{"InterfaceName (no interface or expected IPs have been specified)"});
  EXPECT_EQ(FindingsOf(legacy::HostEndpointSpec{.expectedIPs = std::vector{ip("10.0.0.1")}}), Findings{});
  // TCP in upper case fails twice, once as a protocol and once as an endpoint port's protocol. The
  // second port has a good protocol but a blank in its name and no port number; the findings
  // follow port by port.
  EXPECT_EQ(FindingsOf(legacy::HostEndpointSpec{
                .interfaceName = "eth0",
                .ports = std::vector<legacy::EndpointPort>{{.name = "ssh", .protocol = Protocol::FromName("TCP"), .port = 22},
                                                           {.name = "bad name", .protocol = Protocol::FromName("udp")}}}),
            (Findings{"Protocol (protocol name invalid)",
                      "EndpointPort.Protocol (EndpointPort protocol must be 'tcp' or 'udp' or 'sctp'.)", "Name ()",
                      "Port ()"}));

  EXPECT_EQ(FindingsOf(legacy::NodeSpec{.bgp = legacy::NodeBGPSpec{}}),
            Findings{"BGP.IPv4Address (no BGP IP address and subnet specified)"});
  // The families are swapped, and each address is refused under its own field, so the first
  // failure does not hide the second.
  EXPECT_EQ(FindingsOf(legacy::NodeSpec{.bgp = legacy::NodeBGPSpec{.ipv4Address = cidr("fd00::1/64"),
                                                                    .ipv6Address = cidr("10.0.0.1/24")}}),
            (Findings{"BGP.IPv4Address (invalid IPv4 address and subnet specified)",
                      "BGP.IPv6Address (invalid IPv6 address and subnet specified)"}));
  EXPECT_EQ(FindingsOf(legacy::BGPPeerMetadata{.scope = "global", .node = "node-1"}),
            Findings{"Metadata.Node (no BGP Peer node name should be specified when scope is global)"});
  EXPECT_EQ(FindingsOf(legacy::BGPPeerMetadata{.scope = "node", .node = "node-1"}), Findings{});
}

// The model values the agent's filter validates: endpoint ports need lower-case names, rules
// with ports need a protocol that carries them.
TEST(LegacyValidator, ModelValues) {
  struct PortCase {
    Protocol protocol;
    Findings findings;
  };
  const std::string reason = "EndpointPort.Protocol (EndpointPort protocol must be 'tcp' or 'udp' or 'sctp'.)";
  // 6 is the number of TCP, and as a number or as text it is a valid protocol, so the protocol
  // check stays quiet; the endpoint port still refuses it, since it accepts names only. TCP in
  // upper case fails both checks.
  const PortCase ports[] = {
      {Protocol::FromName("tcp"), {}},
      {Protocol::FromName("sctp"), {}},
      {Protocol::FromName("TCP"), {"Protocol (protocol name invalid)", reason}},
      {Protocol::FromNumber(6), {reason}},
      {Protocol::FromName("6"), {reason}},
  };
  for (const PortCase& c : ports) {
    SCOPED_TRACE(c.protocol.String());
    backend::model::EndpointPort port{.name = "http", .protocol = c.protocol, .port = 80};
    EXPECT_EQ(FindingsOf(port), c.findings);
  }
  EXPECT_EQ(FindingsOf(backend::model::EndpointPort{.name = "http", .protocol = Protocol::FromName("tcp")}),
            Findings{"Port ()"});

  backend::model::Rule rule;
  rule.action = "allow";
  rule.srcPorts = std::vector<Port>{Port::Single(80)};
  rule.notDstPorts = std::vector<Port>{Port{0, 0, "http"}};
  EXPECT_EQ(FindingsOf(rule),
            Findings{"SrcPorts (rules with numeric port or port range must set protocol to TCP or UDP or SCTP)"});
  // icmp carries no ports: now both lists fail, the named port too, and with the other reason.
  rule.protocol = Protocol::FromName("icmp");
  EXPECT_EQ(FindingsOf(rule),
            (Findings{"SrcPorts (rules that specify ports must set protocol to TCP or UDP or SCTP)",
                      "NotDstPorts (rules that specify ports must set protocol to TCP or UDP or SCTP)"}));
  // 17 is the number of UDP. Unlike an endpoint port, a rule accepts the protocol by number, and
  // the same ports now pass.
  rule.protocol = Protocol::FromNumber(17);
  EXPECT_EQ(FindingsOf(rule), Findings{});

  // What is no record, or a null reference, fails with one field instead of crashing.
  EXPECT_EQ(FindingsOf(std::string("x")), Findings{"string (validator: cannot validate a value of kind string, only records)"});
  // The pointer overload of Validate turns null into an empty Value without reading through it;
  // such a value has no type name, hence "object".
  const backend::model::Rule* none = nullptr;
  EXPECT_EQ(FindingsOf(none), Findings{"object (validator: (nil))"});
  EXPECT_EQ(FindingsOf(&rule), Findings{});
}

// Many threads share the instance.
TEST(LegacyValidator, ConcurrentCallsAgree) {
  // Eight threads make 200 calls each, 1600 in all. When this test is the first to validate in its
  // process, the threads also meet at the construction of the static instance, which the language
  // runs only once.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the threads run; wrong is shared by reference
    // and therefore atomic.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Every third call is bad, shifted by the thread number: at i = 0 thread 0 sends TCP while
        // thread 1 sends udp, so good and bad values are mixed across threads.
        const bool bad = (i + t) % 3 == 0;
        backend::model::EndpointPort port{.name = "p", .protocol = Protocol::FromName(bad ? "TCP" : "udp"), .port = 1};
        // True means the value passed, so equality with bad marks a wrong answer: a bad value
        // accepted or a good one refused.
        if (bool(Validate(port)) == bad) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  // The threads use wrong by reference, so they are joined before it is read; destroying a thread
  // that is still joinable would end the program.
  for (std::thread& th : threads) {
    th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace nerova::vunda::pkg::validator::v1
