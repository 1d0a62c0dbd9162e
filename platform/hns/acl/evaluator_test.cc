/*
 * Exercises AclSet mainly through a table: a case pairs a rule list with probe packets, the list
 * is compiled once by AclSet::New, and Evaluate's verdict for a probe is compared with the
 * expected decision and rule position. Small builders make a valid rule or packet, which a case
 * then varies by one edit at a time. Separate tests cover the verdict text, the refusal of
 * malformed policies, address parsing, sets built from JSON documents and copying. Expected
 * positions count from 0 in the list as written, not in evaluation order, so reordering a case's
 * rules changes what its probes must name.
 */
#include "platform/hns/acl/evaluator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::platform::hns::acl {
namespace {

Ipv4Address Ip(std::string_view text) {
  auto ip = Ipv4Address::Parse(text);
  EXPECT_TRUE(ip) << ip.error();
  return ip.value_or(Ipv4Address{});
}

// A rule with the given action, direction and priority and no condition; callers add the rest.
HnsAclPolicy Rule(std::string id, std::string_view action, std::string_view direction, uint16_t priority) {
  // Protocol 256 and rule type "Switch" are written out, so a case that wants the left-out forms
  // has to clear them itself: protocol 0, or an empty ruleType. A priority of 0 stands for a rule
  // without one.
  return HnsAclPolicy{.type = "ACL",
                      .id = std::move(id),
                      .protocol = kProtocolAny,
                      .action = std::string(action),
                      .direction = std::string(direction),
                      .ruleType = "Switch",
                      .priority = priority};
}

// Works on its own copy of the rule and returns it, so calls can wrap Rule(...) inside an
// initializer list. The edit is a plain function pointer: a lambda passed here must capture
// nothing and so carries its values as literals.
HnsAclPolicy With(HnsAclPolicy p, void (*edit)(HnsAclPolicy&)) {
  edit(p);
  return p;
}

// Local stays the endpoint's side in both directions: for kIn the local port is the destination,
// for kOut it is the source. The layer is left at its default, kSwitch.
Packet Tcp(Direction direction, std::string_view local, uint16_t localPort, std::string_view remote,
           uint16_t remotePort) {
  return Packet{.direction = direction,
                .protocol = kProtocolTcp,
                .localAddress = Ip(local),
                .remoteAddress = Ip(remote),
                .localPort = localPort,
                .remotePort = remotePort};
}

// Keeps the ports of the packet it is given, so an ICMP packet made from OutTcp80 still carries
// 40000 and 80. That does not disturb the ICMP probe, because no rule of its case has a port
// condition.
Packet WithProtocol(Packet p, uint8_t protocol) {
  p.protocol = protocol;
  return p;
}

// Changes the layer alone, so the same addresses and ports can be tried against "Host" rules and a
// different verdict comes from the layer.
Packet AtHost(Packet p) {
  p.layer = Layer::kHost;
  return p;
}

// Equals the absent ruleIndex of a verdict that no rule decided. It serves both outcomes without a
// rule, the default block and the endpoint without policies; the expected decision tells them
// apart.
constexpr std::optional<size_t> kDefault = std::nullopt;

// One packet and its expected outcome. The rule is a position in the same case's rule list, so 0
// means the first rule listed, even if another one is evaluated before it.
struct Probe {
  std::string_view name;
  Packet packet;
  Decision decision;
  std::optional<size_t> rule;  // kDefault: decided by the default
};

// Rules and probes belong together: inserting a rule anywhere but at the end shifts the positions
// that the probes expect.
struct EvalCase {
  std::string_view name;
  std::vector<HnsAclPolicy> rules;
  std::vector<Probe> probes;
};

// This packet and the next join the same two addresses with the ports swapped: inbound goes from
// remote 40000 to local 80, outbound from local 40000 to remote 80. A rule that confuses sides or
// directions therefore gives a different result for one of them.
Packet InTcp80() { return Tcp(Direction::kIn, "10.0.0.5", 80, "10.9.9.9", 40000); }
Packet OutTcp80() { return Tcp(Direction::kOut, "10.0.0.5", 40000, "10.9.9.9", 80); }

// Most lists end in a catch-all rule with a later priority, so a near miss, such as port 91
// against "80-90", must name that rule. Where there is none, the probe expects kDefault.
std::vector<EvalCase> EvalCases() {
  return {
      {"no ACL allows everything",
       {},
       {{"in", InTcp80(), Decision::kAllow, kDefault}, {"out", OutTcp80(), Decision::kAllow, kDefault}}},
      {"default deny of a new endpoint covers both directions",
       {Rule("CNIDefaultDenyAllPolicy", kActionBlock, kDirectionIn, 65500)},
       {{"in hits the rule", InTcp80(), Decision::kBlock, 0},
        {"out falls to the default", OutTcp80(), Decision::kBlock, kDefault}}},
      {"lower priority number first, whatever the list order",
       {Rule("allow-all", kActionAllow, kDirectionIn, 2000),
        With(Rule("block-80", kActionBlock, kDirectionIn, 1000), [](HnsAclPolicy& p) { p.localPorts = "80"; }),
        With(Rule("allow-81", kActionAllow, kDirectionIn, 999), [](HnsAclPolicy& p) { p.localPorts = "81"; })},
       {{"port 80", InTcp80(), Decision::kBlock, 1},
        {"port 81", Tcp(Direction::kIn, "10.0.0.5", 81, "10.9.9.9", 1), Decision::kAllow, 2},
        {"port 82", Tcp(Direction::kIn, "10.0.0.5", 82, "10.9.9.9", 1), Decision::kAllow, 0}}},
      {"Block before Allow at equal priority, else list order",
       {Rule("allow-a", kActionAllow, kDirectionIn, 1000), Rule("allow-b", kActionAllow, kDirectionIn, 1000),
        Rule("block", kActionBlock, kDirectionIn, 1000), Rule("allow-out-a", kActionAllow, kDirectionOut, 7),
        Rule("allow-out-b", kActionAllow, kDirectionOut, 7)},
       {{"in", InTcp80(), Decision::kBlock, 2}, {"out", OutTcp80(), Decision::kAllow, 3}}},
      {"a rule without priority comes after every rule with one",
       {Rule("no-priority", kActionAllow, kDirectionIn, 0), Rule("last", kActionBlock, kDirectionIn, 65535),
        With(Rule("unprioritised-block", kActionBlock, kDirectionOut, 0),
             [](HnsAclPolicy& p) { p.remotePorts = "80"; })},
       {{"in", InTcp80(), Decision::kBlock, 1}, {"out", OutTcp80(), Decision::kBlock, 2}}},
      {"protocol 256 and a left-out protocol match any; a number matches itself",
       {With(Rule("udp", kActionBlock, kDirectionIn, 1000), [](HnsAclPolicy& p) { p.protocol = kProtocolUdp; }),
        With(Rule("absent", kActionAllow, kDirectionIn, 1001), [](HnsAclPolicy& p) { p.protocol = 0; }),
        With(Rule("icmp", kActionBlock, kDirectionOut, 1000), [](HnsAclPolicy& p) { p.protocol = kProtocolIcmp; }),
        Rule("any", kActionAllow, kDirectionOut, 1001)},
       {{"in tcp", InTcp80(), Decision::kAllow, 1},
        {"in udp", WithProtocol(InTcp80(), kProtocolUdp), Decision::kBlock, 0},
        {"out icmp", WithProtocol(OutTcp80(), kProtocolIcmp), Decision::kBlock, 2},
        {"out sctp", WithProtocol(OutTcp80(), 132), Decision::kAllow, 3},
        {"out protocol 0", WithProtocol(OutTcp80(), 0), Decision::kAllow, 3}}},
      {"CIDR edges, host bits ignored, address lists",
       {With(Rule("net", kActionAllow, kDirectionIn, 1000), [](HnsAclPolicy& p) { p.remoteAddresses = "10.1.2.3/16"; }),
        With(Rule("list", kActionAllow, kDirectionIn, 1001),
             [](HnsAclPolicy& p) { p.remoteAddresses = "192.168.0.7,172.16.0.0/30,8.8.8.8/32"; }),
        With(Rule("all", kActionAllow, kDirectionOut, 1000), [](HnsAclPolicy& p) { p.remoteAddresses = "0.0.0.0/0"; }),
        Rule("end", kActionBlock, kDirectionIn, 2000)},
       {{"first of /16", Tcp(Direction::kIn, "10.0.0.5", 80, "10.1.0.0", 1), Decision::kAllow, 0},
        {"last of /16", Tcp(Direction::kIn, "10.0.0.5", 80, "10.1.255.255", 1), Decision::kAllow, 0},
        {"just below", Tcp(Direction::kIn, "10.0.0.5", 80, "10.0.255.255", 1), Decision::kBlock, 3},
        {"just above", Tcp(Direction::kIn, "10.0.0.5", 80, "10.2.0.0", 1), Decision::kBlock, 3},
        {"single address", Tcp(Direction::kIn, "10.0.0.5", 80, "192.168.0.7", 1), Decision::kAllow, 1},
        {"neighbour of single", Tcp(Direction::kIn, "10.0.0.5", 80, "192.168.0.8", 1), Decision::kBlock, 3},
        {"last of /30", Tcp(Direction::kIn, "10.0.0.5", 80, "172.16.0.3", 1), Decision::kAllow, 1},
        {"past /30", Tcp(Direction::kIn, "10.0.0.5", 80, "172.16.0.4", 1), Decision::kBlock, 3},
        {"/32", Tcp(Direction::kIn, "10.0.0.5", 80, "8.8.8.8", 1), Decision::kAllow, 1},
        {"/0 top", Tcp(Direction::kOut, "10.0.0.5", 1, "255.255.255.255", 1), Decision::kAllow, 2},
        {"/0 bottom", Tcp(Direction::kOut, "10.0.0.5", 1, "0.0.0.0", 1), Decision::kAllow, 2}}},
      {"port range edges and port lists",
       {With(Rule("range", kActionAllow, kDirectionIn, 1000), [](HnsAclPolicy& p) { p.localPorts = "80-90"; }),
        With(Rule("list", kActionAllow, kDirectionIn, 1000),
             [](HnsAclPolicy& p) { p.localPorts = "22,8000-8080,65535"; }),
        With(Rule("zero", kActionAllow, kDirectionIn, 1000), [](HnsAclPolicy& p) { p.localPorts = "0"; }),
        Rule("end", kActionBlock, kDirectionIn, 1001)},
       {{"79", Tcp(Direction::kIn, "10.0.0.5", 79, "10.9.9.9", 1), Decision::kBlock, 3},
        {"80", Tcp(Direction::kIn, "10.0.0.5", 80, "10.9.9.9", 1), Decision::kAllow, 0},
        {"90", Tcp(Direction::kIn, "10.0.0.5", 90, "10.9.9.9", 1), Decision::kAllow, 0},
        {"91", Tcp(Direction::kIn, "10.0.0.5", 91, "10.9.9.9", 1), Decision::kBlock, 3},
        {"22", Tcp(Direction::kIn, "10.0.0.5", 22, "10.9.9.9", 1), Decision::kAllow, 1},
        {"8080", Tcp(Direction::kIn, "10.0.0.5", 8080, "10.9.9.9", 1), Decision::kAllow, 1},
        {"8081", Tcp(Direction::kIn, "10.0.0.5", 8081, "10.9.9.9", 1), Decision::kBlock, 3},
        {"65535", Tcp(Direction::kIn, "10.0.0.5", 65535, "10.9.9.9", 1), Decision::kAllow, 1},
        {"0", Tcp(Direction::kIn, "10.0.0.5", 0, "10.9.9.9", 1), Decision::kAllow, 2}}},
      {"directions and sides are kept apart",
       {With(Rule("in-local-80", kActionAllow, kDirectionIn, 1000),
             [](HnsAclPolicy& p) {
               // Both conditions of the rule must hold. Local port 40000 with remote port 80 fails
               // this one although the address fits, and the packet falls to the default.
               p.localPorts = "80";
               p.localAddresses = "10.0.0.5";
             }),
        With(Rule("out-remote-80", kActionAllow, kDirectionOut, 1000), [](HnsAclPolicy& p) { p.remotePorts = "80"; })},
       {{"in to local 80", InTcp80(), Decision::kAllow, 0},
        {"in from remote 80", Tcp(Direction::kIn, "10.0.0.5", 40000, "10.9.9.9", 80), Decision::kBlock, kDefault},
        {"in to another local address", Tcp(Direction::kIn, "10.0.0.6", 80, "10.9.9.9", 40000), Decision::kBlock,
         kDefault},
        {"out to remote 80", OutTcp80(), Decision::kAllow, 1},
        {"out from local 80", Tcp(Direction::kOut, "10.0.0.5", 80, "10.9.9.9", 40000), Decision::kBlock, kDefault}}},
      {"host rules decide only packets at the host layer",
       {With(Rule("allow-host-to-endpoint", kActionAllow, kDirectionIn, 900),
             [](HnsAclPolicy& p) { p.remoteAddresses = "10.0.0.1/32"; }),
        With(Rule("web", kActionAllow, kDirectionIn, 1000), [](HnsAclPolicy& p) { p.localPorts = "80"; }),
        Rule("", kActionBlock, kDirectionIn, 1001), Rule("", kActionBlock, kDirectionOut, 1000),
        With(Rule("", kActionAllow, kDirectionIn, 100), [](HnsAclPolicy& p) { p.ruleType = "Host"; }),
        With(Rule("", kActionAllow, kDirectionOut, 0), [](HnsAclPolicy& p) { p.ruleType = "Host"; }),
        With(Rule("host-block-22", kActionBlock, kDirectionIn, 100), [](HnsAclPolicy& p) {
          // Has the same priority, 100, as the host Allow listed two places earlier, so the Block
          // must be taken first for port 22. As a "Switch" rule it would leave that host packet to
          // the Allow at position 4.
          p.ruleType = "Host";
          // Keeps the Block narrow. Without a port it would also catch the host packet to 443,
          // which has to pass on to the Allow at position 4.
          p.localPorts = "22";
        })},
       {{"switch: from the host", Tcp(Direction::kIn, "10.0.0.5", 443, "10.0.0.1", 1), Decision::kAllow, 0},
        {"switch: policy port", InTcp80(), Decision::kAllow, 1},
        {"switch: other port blocked despite host allow", Tcp(Direction::kIn, "10.0.0.5", 443, "10.9.9.9", 1),
         Decision::kBlock, 2},
        {"switch: out blocked", OutTcp80(), Decision::kBlock, 3},
        {"host: in allowed", AtHost(Tcp(Direction::kIn, "10.0.0.5", 443, "10.9.9.9", 1)), Decision::kAllow, 4},
        {"host: block before allow at 100", AtHost(Tcp(Direction::kIn, "10.0.0.5", 22, "10.9.9.9", 1)),
         Decision::kBlock, 6},
        {"host: out without priority", AtHost(OutTcp80()), Decision::kAllow, 5}}},
      {"IPv6 entries of a static rule are taken and match no IPv4 packet",
       {With(Rule("v6-only", kActionBlock, kDirectionIn, 1000),
             [](HnsAclPolicy& p) { p.remoteAddresses = "fd00::/64"; }),
        With(Rule("mixed", kActionAllow, kDirectionIn, 1001),
             [](HnsAclPolicy& p) { p.remoteAddresses = "2001:db8::1,10.9.0.0/16,::ffff:10.1.1.1/128"; }),
        Rule("end", kActionBlock, kDirectionIn, 1002)},
       {{"listed IPv4 network", InTcp80(), Decision::kAllow, 1},
        {"mapped form is IPv6", Tcp(Direction::kIn, "10.0.0.5", 80, "10.1.1.1", 1), Decision::kBlock, 2}}},
      {"an endpoint list as the dataplane builds it",
       {With(Rule("allow-host-to-endpoint", kActionAllow, kDirectionIn, 900),
             [](HnsAclPolicy& p) { p.remoteAddresses = "10.0.0.1/32,192.168.1.5/32"; }),
        With(Rule("policy-default/web-r1-0", kActionAllow, kDirectionIn, 1000),
             [](HnsAclPolicy& p) {
               // The same packet sent as UDP meets every other condition, fails here and reaches
               // the inbound Block at 1001, position 2.
               p.protocol = kProtocolTcp;
               p.remoteAddresses = "10.9.0.0/16,10.10.0.7/32";
               // Mixes a range with a single port; the probes use 80, the first of the range, and
               // 443, the single one.
               p.localPorts = "80-90,443";
               // Checked together with the local port: a packet from port 1023 to 443 fits the
               // rest of the rule but lies one below this range, so the Block at 1001 decides.
               p.remotePorts = "1024-65535";
             }),
        Rule("", kActionBlock, kDirectionIn, 1001),
        With(Rule("", kActionAllow, kDirectionIn, 100), [](HnsAclPolicy& p) { p.ruleType = "Host"; }),
        With(Rule("policy-default/web-r2-0", kActionAllow, kDirectionOut, 1000),
             [](HnsAclPolicy& p) {
               // The TCP packet to the same address and port fails here and goes on to the
               // outbound Block at 65535, position 5.
               p.protocol = kProtocolUdp;
               p.remoteAddresses = "10.96.0.10";
               // For an outbound rule the remote port is the destination. The packet's local port,
               // 5000, is not restricted.
               p.remotePorts = "53";
             }),
        Rule("", kActionBlock, kDirectionOut, 65535),
        With(Rule("", kActionAllow, kDirectionOut, 100), [](HnsAclPolicy& p) { p.ruleType = "Host"; })},
       {{"from the host", Tcp(Direction::kIn, "10.0.0.5", 22, "192.168.1.5", 1), Decision::kAllow, 0},
        {"policy port from a listed peer", InTcp80(), Decision::kAllow, 1},
        {"peer's port below the range", Tcp(Direction::kIn, "10.0.0.5", 443, "10.9.9.9", 1023), Decision::kBlock, 2},
        {"udp to the policy port", WithProtocol(InTcp80(), kProtocolUdp), Decision::kBlock, 2},
        {"dns out", WithProtocol(Tcp(Direction::kOut, "10.0.0.5", 5000, "10.96.0.10", 53), kProtocolUdp),
         Decision::kAllow, 4},
        {"tcp dns out", Tcp(Direction::kOut, "10.0.0.5", 5000, "10.96.0.10", 53), Decision::kBlock, 5},
        {"host layer out", AtHost(OutTcp80()), Decision::kAllow, 6}}},
      {"an empty RuleType is a switch rule",
       {With(Rule("plain", kActionAllow, kDirectionIn, 1000), [](HnsAclPolicy& p) { p.ruleType = ""; })},
       {{"switch", InTcp80(), Decision::kAllow, 0}, {"host", AtHost(InTcp80()), Decision::kBlock, kDefault}}},
  };
}

// Each rule set gives each probe packet the expected verdict, naming the deciding rule.
TEST(AclSetEvaluate, GivesTheVerdictHnsWould) {
  for (const EvalCase& c : EvalCases()) {
    SCOPED_TRACE(c.name);
    auto set = AclSet::New(c.rules);
    // A rule list that fails to compile ends the whole test, since the set can't be used; the
    // cases after it do not run. A wrong verdict below is only recorded, and the remaining probes
    // still run.
    ASSERT_TRUE(set) << set.error();
    for (const Probe& probe : c.probes) {
      SCOPED_TRACE(probe.name);
      const Verdict v = set->Evaluate(probe.packet);
      EXPECT_EQ(v.decision, probe.decision) << v.Describe();
      // Compares two optionals, so a probe with kDefault also fails if the verdict names a rule.
      EXPECT_EQ(v.ruleIndex, probe.rule) << v.Describe();
      if (probe.rule) {
        EXPECT_EQ(v.reason, Reason::kRule);
        // The id is looked up in the list as written, which ties it to the expected position: a
        // verdict that took its index from one rule and its id from another would fail if their
        // ids differ.
        EXPECT_EQ(v.ruleId, c.rules[*probe.rule].id);
      } else {
        // kDefault does not say why no rule decided, so the reason is derived from the case: an
        // empty list means kNoAcl, and a list with rules, even of another direction or layer,
        // means kDefaultDeny.
        EXPECT_EQ(v.reason, c.rules.empty() ? Reason::kNoAcl : Reason::kDefaultDeny);
        EXPECT_TRUE(v.ruleId.empty());
      }
    }
  }
}

// Verdicts explain themselves for test messages.
TEST(AclSetEvaluate, DescribesVerdicts) {
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ((Verdict{Decision::kBlock, Reason::kRule, 2, "r-2"}).Describe(), R"(Block by rule 2 (Id "r-2"))");
  // An empty id drops the whole parenthesis instead of printing an empty pair of quotes.
  EXPECT_EQ((Verdict{Decision::kAllow, Reason::kRule, 0, ""}).Describe(), "Allow by rule 0");
  EXPECT_EQ((Verdict{Decision::kBlock, Reason::kDefaultDeny, {}, ""}).Describe(), "Block by default (no rule matched)");
  EXPECT_EQ((Verdict{Decision::kAllow, Reason::kNoAcl, {}, ""}).Describe(), "Allow (no ACL policy)");
}

// Policies HNS could not take, or the simulation could not honour, are refused with an error
// naming the policy and the member.
TEST(AclSetNew, RefusesMalformedPolicies) {
  // The edit spoils one member of a rule that is otherwise valid, so the refusal can come only
  // from that member; mentions is a part of the message that must identify it.
  struct Case {
    std::string_view name;
    void (*edit)(HnsAclPolicy&);
    std::string_view mentions;
  };
  // The nul row passes length 8 explicitly: three characters of "::1", the NUL, then four of
  // "junk". Without the length the string would end at the NUL and be the valid address "::1". The
  // blank row shows that spaces are not trimmed, as the quoted entry keeps its leading space. In
  // the bad ipv6 row the first entry is valid, so the message must quote the second.
  const Case cases[] = {
      {"type", [](HnsAclPolicy& p) { p.type = "OutBoundNAT"; }, R"(Type "OutBoundNAT")"},
      {"action case", [](HnsAclPolicy& p) { p.action = "allow"; }, R"(Action "allow")"},
      {"pass marker", [](HnsAclPolicy& p) { p.action = "pass"; }, R"(Action "pass")"},
      {"direction", [](HnsAclPolicy& p) { p.direction = "Inbound"; }, R"(Direction "Inbound")"},
      {"rule type", [](HnsAclPolicy& p) { p.ruleType = "switch"; }, R"(RuleType "switch")"},
      {"protocol", [](HnsAclPolicy& p) { p.protocol = 257; }, "Protocol 257"},
      {"address", [](HnsAclPolicy& p) { p.remoteAddresses = "10.0.0.256"; }, R"("10.0.0.256" is not an IPv4)"},
      {"leading zero", [](HnsAclPolicy& p) { p.localAddresses = "10.0.0.01"; }, "LocalAddresses"},
      {"three parts", [](HnsAclPolicy& p) { p.localAddresses = "10.0.1"; }, "not an IPv4 address"},
      {"five parts", [](HnsAclPolicy& p) { p.localAddresses = "10.0.0.1.2"; }, "not an IPv4 address"},
      {"blank", [](HnsAclPolicy& p) { p.remoteAddresses = "10.0.0.1, 10.0.0.2"; }, R"(" 10.0.0.2")"},
      {"prefix", [](HnsAclPolicy& p) { p.remoteAddresses = "10.0.0.0/33"; }, "prefix length"},
      {"empty prefix", [](HnsAclPolicy& p) { p.remoteAddresses = "10.0.0.0/"; }, "prefix length"},
      {"bad ipv6", [](HnsAclPolicy& p) { p.remoteAddresses = "10.0.0.1,fd00:::1"; }, R"("fd00:::1" is not an IPv6)"},
      {"ipv6 zone", [](HnsAclPolicy& p) { p.localAddresses = "fe80::1%eth0"; }, "not an IPv6 address"},
      {"ipv6 nul", [](HnsAclPolicy& p) { p.remoteAddresses = std::string("::1\0junk", 8); }, "not an IPv6 address"},
      {"ipv6 prefix", [](HnsAclPolicy& p) { p.remoteAddresses = "fd00::/129"; }, "prefix length of 0 to 128"},
      {"ipv4 prefix", [](HnsAclPolicy& p) { p.remoteAddresses = "10.0.0.0/100"; }, "prefix length of 0 to 32"},
      {"empty entry", [](HnsAclPolicy& p) { p.remoteAddresses = "10.0.0.1,"; }, "empty entry"},
      {"port", [](HnsAclPolicy& p) { p.localPorts = "65536"; }, R"(LocalPorts "65536")"},
      {"port word", [](HnsAclPolicy& p) { p.remotePorts = "http"; }, "RemotePorts"},
      {"negative port", [](HnsAclPolicy& p) { p.remotePorts = "-1"; }, "RemotePorts"},
      {"reversed range", [](HnsAclPolicy& p) { p.localPorts = "90-80"; }, "ends below its start"},
      {"open range", [](HnsAclPolicy& p) { p.localPorts = "80-"; }, "LocalPorts"},
      {"double range", [](HnsAclPolicy& p) { p.localPorts = "80-85-90"; }, "LocalPorts"},
      {"empty port entry", [](HnsAclPolicy& p) { p.localPorts = "80,,90"; }, "empty entry"},
      {"protocols", [](HnsAclPolicy& p) { p.protocols = "6"; }, "Protocols is set"},
      {"internal port", [](HnsAclPolicy& p) { p.internalPort = 1; }, "InternalPort is set"},
      {"local port", [](HnsAclPolicy& p) { p.localPort = 1; }, "LocalPort is set"},
      {"remote port", [](HnsAclPolicy& p) { p.remotePort = 1; }, "RemotePort is set"},
      {"service name", [](HnsAclPolicy& p) { p.serviceName = "s"; }, "ServiceName is set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid rule in front puts the spoiled one at position 1, so an error that always reported
    // position 0 would be noticed.
    const std::vector<HnsAclPolicy> rules = {Rule("good", kActionAllow, kDirectionIn, 1),
                                             With(Rule("bad", kActionAllow, kDirectionIn, 2), c.edit)};
    auto set = AclSet::New(rules);
    // Has to stop the test on failure: a set that was accepted holds no error to read in the next
    // step.
    ASSERT_FALSE(set);
    const std::string message = set.error().Message();
    // Position and id are checked apart from the member, so both halves of the message are
    // required in each case.
    EXPECT_NE(message.find(R"(ACL policy 1 (Id "bad"))"), std::string::npos) << message;
    EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
  }
}

// Packet addresses parse as strict dotted-decimal IPv4 and print back the same.
TEST(Ipv4Address, ParsesDottedDecimal) {
  for (std::string_view good : {"0.0.0.0", "10.0.0.1", "255.255.255.255", "192.168.100.10"}) {
    auto ip = Ipv4Address::Parse(good);
    ASSERT_TRUE(ip) << ip.error();
    EXPECT_EQ(ip->String(), good);
  }
  // Fixes the byte order, which the round trip above can't do, since Parse and String could share
  // the same wrong order. With the first byte on top, numeric order is address order, and a CIDR
  // can be held as one range of numbers.
  EXPECT_EQ(Ipv4Address::Parse("1.2.3.4")->value, 0x01020304u);
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.", ".1.2.3", "1..2.3", "256.0.0.1", "01.2.3.4", "1.2.3.4/32",
                               "+1.2.3.4", "1.2.3.4 ", "::1", "::ffff:1.2.3.4"}) {
    EXPECT_FALSE(Ipv4Address::Parse(bad)) << bad;
  }
}

// Sets built from documents read the documents as HNS does and name a bad document's position.
TEST(AclSetFromDocuments, DecodesEachDocument) {
  // The second document is written by hand with lower-case member names, an unknown member, and no
  // id, protocol or rule type. It must still decode, and then count as a "Switch" rule for any
  // protocol.
  const std::vector<std::string> docs = {
      EncodeAclPolicy(Rule("CNIDefaultDenyAllPolicy", kActionBlock, kDirectionIn, 65500)),
      R"({"type":"ACL","action":"Allow","direction":"In","localports":"80","priority":1000,"Future":1})"};
  auto set = AclSet::FromDocuments(docs);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->Size(), 2u);
  // Priority 1000 goes before 65500, so the second document decides although it is listed later.
  EXPECT_EQ(set->Evaluate(InTcp80()).ruleIndex, 1u);
  // Port 81 shows that "localports" was really read: had it been ignored, the Allow would match
  // this packet too.
  EXPECT_EQ(set->Evaluate(Tcp(Direction::kIn, "10.0.0.5", 81, "10.9.9.9", 1)).ruleId, "CNIDefaultDenyAllPolicy");

  // The valid first document moves the failure to position 1. The second fails while decoding, as
  // its priority is text and not a number.
  const std::vector<std::string> bad = {docs[0], R"({"Type":"ACL","Priority":"high"})"};
  auto refused = AclSet::FromDocuments(bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("ACL policy 1: decoding HNS ACL policy"), std::string::npos)
      << refused.error();
  // This document decodes, and is refused afterwards by the check of its values. It has no id, so
  // the message goes straight from the position to the member.
  const std::vector<std::string> badValue = {R"({"Type":"ACL","Action":"Deny","Direction":"In"})"};
  auto refusedValue = AclSet::FromDocuments(badValue);
  ASSERT_FALSE(refusedValue);
  EXPECT_NE(refusedValue.error().Message().find(R"(ACL policy 0: Action "Deny")"), std::string::npos)
      << refusedValue.error();
}

// A copied set evaluates independently of the original.
TEST(AclSetNew, CopiesAreIndependent) {
  const std::vector<HnsAclPolicy> rules = {Rule("allow", kActionAllow, kDirectionIn, 1000)};
  auto set = AclSet::New(rules);
  ASSERT_TRUE(set) << set.error();
  // Taken before the original is overwritten with an empty set, so rules shared between the two
  // would show up below.
  AclSet copy = *set;
  *set = AclSet();
  EXPECT_TRUE(set->Evaluate(InTcp80()).Allowed());
  // Needed beside Allowed(): the rule that was removed would have allowed this packet as well, and
  // only the reason shows that the original is now empty.
  EXPECT_EQ(set->Evaluate(InTcp80()).reason, Reason::kNoAcl);
  // The copy still decides by its own rule at position 0.
  EXPECT_EQ(copy.Evaluate(InTcp80()).ruleIndex, 0u);
}

}  // namespace
}  // namespace nerova::platform::hns::acl
