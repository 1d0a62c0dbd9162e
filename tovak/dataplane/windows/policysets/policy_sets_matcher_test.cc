// Converted rules decide packets in the simulated HNS as the Rule message means them.

#include "platform/hns/acl/evaluator.h"
#include "tovak/dataplane/windows/policysets/policy_sets.h"
#include "tovak/dataplane/windows/policysets/policy_sets_testing.h"
#include "tovak/ip/addr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::dataplane::windows::policysets {
namespace {

namespace acl = platform::hns::acl;
using tovak::ipsets::IPSetMetadata;
using tovak::ipsets::IPSetType;
using Texts = std::vector<std::string>;

const Texts kNets = {"10.0.0.0/29", "10.0.0.8/30", "10.1.0.4/30", "10.1.0.0/28", "10.0.0.3", "fd00::/8", "10.0.0.0/24"};
// The three member lists both fill the cache and serve `RuleMatches`, so the converted rules and
// the expected verdict rest on the same members.
const Texts kSrcSet = {"10.0.0.2", "10.1.0.0/30", "10.0.0.12/30"};
const Texts kDstSet = {"10.1.0.5", "10.0.0.0/30", "10.1.0.8/29"};
// Two addresses share tcp:80, one address has two ports, and one member is UDP, so members must be
// told apart by address, protocol and port together.
const Texts kPortSet = {"10.1.0.5,tcp:80", "10.1.0.6,udp:53", "10.1.0.5,tcp:8080", "10.0.0.1,tcp:80"};

// What a packet is, in the rule's own terms: source and destination, not local and remote.
struct Flow {
  // Addresses are plain numbers with the first octet highest: 0x0A000003 is 10.0.0.3.
  uint8_t protocol;
  uint32_t src;
  uint32_t dst;
  uint16_t srcPort;
  uint16_t dstPort;
};

// A text that does not parse matches nothing.
bool InNet(std::string_view text, uint32_t address) {
  auto cidr = ip::ParseCIDROrIP(text);
  return cidr && cidr->Contains(ip::Addr(ip::V4Addr::FromUint32(address)));
}

// An empty list gives false here, although in a rule it means no condition; `RuleMatches`
// therefore asks for the size before it calls this or the helpers below.
bool InAny(const google::protobuf::RepeatedPtrField<std::string>& nets, uint32_t address) {
  for (const std::string& net : nets) {
    if (InNet(net, address)) return true;
  }
  return false;
}

// Both ends belong to the range: 50 to 60 holds 50 and 60.
bool InRanges(const google::protobuf::RepeatedPtrField<pb::PortRange>& ranges, uint16_t port) {
  for (const pb::PortRange& r : ranges) {
    if (port >= r.first() && port <= r.last()) return true;
  }
  return false;
}

bool InSet(const Texts& members, uint32_t address) {
  for (const std::string& m : members) {
    if (InNet(m, address)) return true;
  }
  return false;
}

// The rule's meaning: every condition it names holds (lists: any entry; IP sets: a member;
// IP-port sets: a member with the destination's address, protocol and port).
bool RuleMatches(const pb::Rule& rule, const Flow& f) {
  if (rule.has_protocol()) {
    // A number takes precedence over a name. An unknown name would give 256, which no 8-bit packet
    // protocol equals, so this model covers only names the table knows; `RandomRule` draws no
    // others.
    const int want = rule.protocol().has_number() ? rule.protocol().number() : ProtocolNameToNumber(rule.protocol().name());
    if (want != f.protocol) return false;
  }
  if (rule.src_net_size() > 0 && !InAny(rule.src_net(), f.src)) return false;
  if (rule.dst_net_size() > 0 && !InAny(rule.dst_net(), f.dst)) return false;
  if (rule.src_ip_set_ids_size() > 0 && !InSet(kSrcSet, f.src)) return false;
  if (rule.dst_ip_set_ids_size() > 0 && !InSet(kDstSet, f.dst)) return false;
  if (rule.src_ports_size() > 0 && !InRanges(rule.src_ports(), f.srcPort)) return false;
  if (rule.dst_ports_size() > 0 && !InRanges(rule.dst_ports(), f.dstPort)) return false;
  if (rule.dst_ip_port_set_ids_size() > 0) {
    bool found = false;
    for (const std::string& m : kPortSet) {
      const size_t comma = m.find(',');
      const size_t colon = m.find(':');
      found = found || (InNet(m.substr(0, comma), f.dst) &&
                        ProtocolNameToNumber(m.substr(comma + 1, colon - comma - 1)) == f.protocol &&
                        std::to_string(f.dstPort) == m.substr(colon + 1));
    }
    if (!found) return false;
  }
  return true;
}

// Draws only conditions that the conversion supports: no negations, ICMP types, named ports or
// "log" action. A rule refused for one of those would be blocked for a reason `RuleMatches` does
// not model.
pb::Rule RandomRule(std::mt19937_64& rng) {
  // True once in `oneIn` draws on average; `coin(2)` is an even chance.
  auto coin = [&](int oneIn) { return std::uniform_int_distribution<int>(0, oneIn - 1)(rng) == 0; };
  auto pick = [&](const Texts& from) { return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)]; };
  pb::Rule rule;
  rule.set_action(coin(2) ? "allow" : "deny");
  rule.set_rule_id("r");
  // Set for TCP and UDP only, so that port ranges never appear on ICMP rules or on rules without a
  // protocol.
  bool ports = false;
  switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
    case 0: rule.mutable_protocol()->set_name("TCP"); ports = true; break;
    case 1: rule.mutable_protocol()->set_number(17); ports = true; break;
    case 2: rule.mutable_protocol()->set_name("icmp"); break;
    default: break;
  }
  // Zero to two nets, with the count set to zero half of the time, so about two rules in three
  // have no source net. The same net may be drawn twice.
  for (int i = std::uniform_int_distribution<int>(0, 2)(rng) * (coin(2) ? 1 : 0); i > 0; --i) rule.add_src_net(pick(kNets));
  for (int i = std::uniform_int_distribution<int>(0, 2)(rng) * (coin(2) ? 1 : 0); i > 0; --i) rule.add_dst_net(pick(kNets));
  if (coin(3)) rule.add_src_ip_set_ids("s:src");
  if (coin(3)) rule.add_dst_ip_set_ids("s:dst");
  if (coin(4)) rule.add_dst_ip_port_set_ids("s:port");
  // Gives 80, 80 to 90, 50 or 50 to 60. Of the packet ports, 85 tells the first two apart and 53
  // the last two.
  if (ports && coin(2)) {
    pb::PortRange* r = rule.add_dst_ports();
    r->set_first(coin(2) ? 80 : 50);
    r->set_last(r->first() + (coin(2) ? 0 : 10));
  }
  if (ports && coin(3)) {
    // The packet port 1500 separates the single port 1000 from the range up to 2000.
    pb::PortRange* r = rule.add_src_ports();
    r->set_first(1000);
    r->set_last(coin(2) ? 1000 : 2000);
  }
  return rule;
}

// For random supported rules in both directions and random packets, the tier gathered from the
// converted rule (with its "Block" end rule) decides in the simulated HNS's switch layer as the
// rule's meaning does: local is the destination of inbound traffic and the source of outbound.
TEST(PolicySets, ConvertedRulesDecideAsTheRuleMeans) {
  testing::FakeFeatures features;
  testing::StaticRulesText none;
  ipsets::IPVersionConfig v4{.family = tovak::ipsets::IPFamily("inet")};
  ipsets::IPSets cache(v4);
  cache.AddOrReplaceIPSet(IPSetMetadata{.setID = "s:src", .type = IPSetType("hash:net")}, kSrcSet);
  cache.AddOrReplaceIPSet(IPSetMetadata{.setID = "s:dst", .type = IPSetType("hash:net")}, kDstSet);
  cache.AddOrReplaceIPSet(IPSetMetadata{.setID = "s:port", .type = IPSetType("hash:ip,port")}, kPortSet);
  auto sets = NewPolicySets(features, {&cache}, none);
  // The fixed seed makes a failing round come back on the next run of the same build.
  std::mt19937_64 rng(8103);
  const uint16_t kPorts[] = {53, 80, 85, 1000, 1500, 8080};
  const uint8_t kProtocols[] = {6, 17, 1};
  for (int round = 0; round < 400; ++round) {
    const pb::Rule rule = RandomRule(rng);
    const bool inbound = std::uniform_int_distribution<int>(0, 1)(rng) == 0;
    pb::Policy policy;
    *(inbound ? policy.add_inbound_rules() : policy.add_outbound_rules()) = rule;
    // The ID is the same in each round, so the new policy replaces the last one and the tier holds
    // a single rule.
    sets->AddOrReplacePolicySet("policy-p", policy);
    std::vector<acl::HnsAclPolicy> policies;
    // The "Block" end rule settles packets the rule does not match. If the conversion gives no
    // rule at all, for example when nets and set members do not overlap, everything is blocked,
    // which is what the model expects as well.
    for (const AclRule& r : sets->GetPolicySetRules(Texts{"policy-p"}, inbound, true)) {
      policies.push_back(r.ToHnsAclPolicy());
    }
    auto aclSet = acl::AclSet::New(policies);
    ASSERT_TRUE(aclSet) << aclSet.error() << " for " << rule.ShortDebugString();
    for (int k = 0; k < 80; ++k) {
      auto address = [&] {
        return (std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? 0x0A000000u : 0x0A010000u) +
               std::uniform_int_distribution<uint32_t>(0, 15)(rng);
      };
      const Flow flow{.protocol = kProtocols[std::uniform_int_distribution<int>(0, 2)(rng)],
                      .src = address(),
                      .dst = address(),
                      .srcPort = kPorts[std::uniform_int_distribution<int>(0, 5)(rng)],
                      .dstPort = kPorts[std::uniform_int_distribution<int>(0, 5)(rng)]};
      // Under a deny rule the expected verdict is a block whether the packet matches or not, since
      // the end rule blocks too.
      const bool want = RuleMatches(rule, flow) && rule.action() == "allow";
      acl::Packet packet{.direction = inbound ? acl::Direction::kIn : acl::Direction::kOut,
                         .protocol = flow.protocol,
                         .localAddress = {inbound ? flow.dst : flow.src},
                         .remoteAddress = {inbound ? flow.src : flow.dst},
                         .localPort = inbound ? flow.dstPort : flow.srcPort,
                         .remotePort = inbound ? flow.srcPort : flow.dstPort};
      const acl::Verdict got = aclSet->Evaluate(packet);
      // The failure text prints addresses as decimal numbers: 167772163 is 10.0.0.3.
      ASSERT_EQ(got.Allowed(), want) << (inbound ? "inbound " : "outbound ") << rule.ShortDebugString() << ": "
                                     << got.Describe() << fmt::format(" for {}:{} -> {}:{} proto {}", flow.src,
                                                                      flow.srcPort, flow.dst, flow.dstPort, flow.protocol);
    }
  }
}

}  // namespace
}  // namespace nerova::tovak::dataplane::windows::policysets
