// vunda/pkg/validator/v1/record_rules.cc: the legacy validator's struct rules of the legacy v1
// records.

#include "lib/apis/v1/bgp_peer.h"
#include "lib/apis/v1/endpoints.h"
#include "lib/apis/v1/ippool.h"
#include "lib/apis/v1/node.h"
#include "lib/apis/v1/policy.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/validator/v3/findings.h"
#include "platform/log/log.h"
#include "vunda/pkg/validator/v1/rules_internal.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::vunda::pkg::validator::v1::internal {
namespace {

namespace legacy = apis::v1;
namespace log = platform::log;
using nerova::validator::v3::CheckRulePorts;
using nerova::validator::v3::NamedPorts;
using nerova::validator::v3::Report;
using platform::validator::StructLevel;
using platform::validator::Validator;

// 4 for an IPv4 or IPv4-mapped address, 6 for another 16-byte one, 0 for none.
int VersionOf(const net::IP& ip) { return ip.Version(); }

// Two networks overlap when either holds the other's address.
bool Overlaps(const net::IPNet& a, const net::IPNet& b) { return a.Contains(b.ip) || b.Contains(a.ip); }

void CheckIPNAT(StructLevel& s, const legacy::IPNAT& nat) {
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Internal IP: %s; External IP: %s", nat.internalIP, nat.externalIP);
  }
  if (VersionOf(nat.internalIP) != VersionOf(nat.externalIP)) {
    Report(s, nat.externalIP, "ExternalIP", "mismatched IP versions");
  }
}

void CheckWorkloadEndpointSpec(StructLevel& s, const legacy::WorkloadEndpointSpec& spec) {
  // Stands in for an absent list, so the code below needs no null test. It is static so that the
  // reference stays valid, and both branches being lvalues means the list is not copied.
  static const std::vector<net::IPNet> kNone;
  const std::vector<net::IPNet>& networks = spec.ipNetworks ? *spec.ipNetworks : kNone;
  for (const net::IPNet& network : networks) {
    const auto [ones, bits] = network.mask.PrefixSize();
    // A mask that is not contiguous reads as {0, 0} and passes.
    if (ones < bits) {
      Report(s, network, "IPNetworks", "IP network contains multiple addresses");
    }
  }
  // An empty address has version 0 and is reported as well.
  if (spec.ipv4Gateway && VersionOf(*spec.ipv4Gateway) != 4) {
    Report(s, *spec.ipv4Gateway, "IPv4Gateway", "invalid IPv4 gateway address specified");
  }
  // An IPv4-mapped address counts as version 4, so it is refused as an IPv6 gateway.
  if (spec.ipv6Gateway && VersionOf(*spec.ipv6Gateway) != 6) {
    Report(s, *spec.ipv6Gateway, "IPv6Gateway", "invalid IPv6 gateway address specified");
  }
  if (!spec.ipNATs || spec.ipNATs->empty()) {
    return;
  }
  for (const legacy::IPNAT& nat : *spec.ipNATs) {
    // The internal address must lie in at least one of the endpoint's networks. When the endpoint
    // has none, this stays false and any NAT is reported.
    bool inside = false;
    for (const net::IPNet& network : networks) {
      inside = inside || network.Contains(nat.internalIP);
    }
    if (!inside) {
      Report(s, *spec.ipNATs, "IPNATs", "NAT is not in the endpoint networks");
      // The finding is about the whole list, so the first NAT outside is enough and the rest are
      // not examined.
      return;
    }
  }
}

// Apart from the early return for an empty address, the checks are independent, so one pool can
// collect several findings.
void CheckIPPool(StructLevel& s, const legacy::IPPool& pool) {
  const net::IPNet& cidr = pool.metadata.cidr;
  // No address means there is no CIDR to judge, and the version and mask tests below would have
  // nothing to work on.
  if (cidr.ip.IsEmpty()) {
    return;
  }
  const int version = cidr.Version();
  if (version == 6 && pool.spec.ipip && pool.spec.ipip->enabled) {
    Report(s, pool.spec.ipip->enabled, "IPIP.Enabled", "IPIP is not supported on an IPv6 IP pool");
  }
  // A disabled pool may be of any size; the mask and link-local checks further down still apply to
  // it.
  if (!pool.spec.disabled) {
    const auto [ones, bits] = cidr.mask.PrefixSize();
    const int hostBits = bits - ones;  // a mask that is not contiguous: {0, 0}, so 0
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::Debugf("Pool CIDR: %s, num bits: %d", cidr, hostBits);
    }
    // Six host bits, or 64 addresses, is the minimum for both families. An IPv4 /26 leaves 32 - 26
    // = 6 and passes, a /27 leaves 5 and is reported; for IPv6 the same limit falls at /122, as
    // 128 - 122 = 6.
    if (hostBits < 6) {
      Report(s, cidr, "CIDR",
             version == 4 ? "IP pool size is too small (min /26) for use with Nerova IPAM"
                          : "IP pool size is too small (min /122) for use with Nerova IPAM");
    }
  }
  // Host bits show when the text read back differs from its masked network.
  const Result<net::ParsedCIDR> reparsed = net::ParseCIDR(cidr.String());
  if (reparsed && reparsed->ip.String() != reparsed->net.ip.String()) {
    Report(s, cidr, "CIDR", "IP pool CIDR is not strictly masked");
  }
  const Patterns& p = GetPatterns();
  if (version == 4 && Overlaps(cidr, p.linkLocalV4)) {
    Report(s, cidr, "CIDR", "IP pool range overlaps with IPv4 Link Local range 169.254.0.0/16");
  }
  if (version == 6 && Overlaps(cidr, p.linkLocalV6)) {
    Report(s, cidr, "CIDR", "IP pool range overlaps with IPv6 Link Local range fe80::/10");
  }
}

// The IP families of the rule's four net lists, in order.
void CheckRuleNets(StructLevel& s, const legacy::Rule& rule) {
  const legacy::EntityRule& src = rule.source;
  const legacy::EntityRule& dst = rule.destination;
  // The four lists are taken together, so a single net in the source conflicts even with a filled
  // list in the destination. A list that is present but empty does not count as filled.
  const bool single = src.net || dst.net || src.notNet || dst.notNet;
  const auto filled = [](const std::optional<legacy::NetList>& l) { return l && !l->empty(); };
  if (single && (filled(src.nets) || filled(dst.nets) || filled(src.notNets) || filled(dst.notNets))) {
    Report(s, rule, "Source/Destination.Net/Nets", "only one of Net and Nets fields allowed");
  }
  // The order decides where a finding lands: when two lists differ in family, it is the later one
  // that is reported.
  const std::pair<std::optional<legacy::NetList>, std::string_view> lists[] = {
      {src.GetNets(), "Source.Net(s)"},
      {src.GetNotNets(), "Source.NotNet(s)"},
      {dst.GetNets(), "Destination.Net(s)"},
      {dst.GetNotNets(), "Destination.NotNet(s)"}};
  // Families met in the lists already visited, kept apart from v4 and v6 below, which describe the
  // current list alone.
  bool seenV4 = false;
  bool seenV6 = false;
  for (const auto& [list, field] : lists) {
    if (!list) {
      continue;
    }
    bool v4 = false;
    bool v6 = false;
    for (const net::IPNet& network : *list) {
      (network.Version() == 4 ? v4 : v6) = true;
    }
    // With ipVersion 4, a single IPv6 network in the list is enough for a finding. A rule without
    // ipVersion skips this test.
    if (rule.ipVersion && ((v4 && *rule.ipVersion != 4) || (v6 && *rule.ipVersion != 6))) {
      Report(s, *list, field, "rule IP version doesn't match CIDR version");
    }
    // True when this list disagrees with an earlier one or is mixed in itself. An IPv4 source with
    // an IPv6 destination gives one finding, on the destination.
    if ((v4 && seenV6) || (v6 && seenV4) || (v4 && v6)) {
      Report(s, *list, field, "rule contains both IPv4 and IPv6 CIDRs");
    }
    // The flags only accumulate, so once both families have been seen, each later list that holds
    // a network is reported too.
    seenV4 = seenV4 || v4;
    seenV6 = seenV6 || v6;
  }
}

// Ports are checked before nets, which also fixes the order of the findings within a rule.
void CheckRule(StructLevel& s, const legacy::Rule& rule) {
  const NamedPorts ports[] = {{&rule.source.ports, "Source.Ports"},
                              {&rule.source.notPorts, "Source.NotPorts"},
                              {&rule.destination.ports, "Destination.Ports"},
                              {&rule.destination.notPorts, "Destination.NotPorts"}};
  CheckRulePorts(s, rule.protocol, ports);
  CheckRuleNets(s, rule);
}

void CheckPolicySpec(StructLevel& s, const legacy::PolicySpec& spec) {
  if (spec.preDNAT && spec.doNotTrack) {
    Report(s, spec.preDNAT, "PolicySpec.PreDNAT", "PreDNAT and DoNotTrack cannot both be true, for a given PolicySpec");
  }
  // An egress list that is present but empty is allowed together with preDNAT.
  if (spec.preDNAT && spec.egressRules && !spec.egressRules->empty()) {
    Report(s, *spec.egressRules, "PolicySpec.EgressRules", "PreDNAT PolicySpec cannot have any EgressRules");
  }
  // Absent types are valid and leave nothing to compare.
  if (!spec.types) {
    return;
  }
  const std::vector<legacy::PolicyType>& types = *spec.types;
  if (spec.preDNAT) {
    for (const legacy::PolicyType& type : types) {
      // Each egress entry gets its own finding, so a repeated one is reported here twice and once
      // more as a duplicate below.
      if (type == legacy::kPolicyTypeEgress) {
        Report(s, type, "PolicySpec.Types", "PreDNAT PolicySpec cannot have 'egress' Type");
      }
    }
  }
  for (size_t i = 0; i < types.size(); ++i) {
    // Looks back at earlier entries alone, so the first occurrence is not reported, and the break
    // limits each repeat to one finding. For ingress, egress, ingress, ingress the entries at
    // index 2 and 3 are reported.
    for (size_t j = 0; j < i; ++j) {
      if (types[j] == types[i]) {
        Report(s, types[i], "PolicySpec.Types", "'" + types[i] + "' type specified more than once");
        break;
      }
    }
  }
}

}  // namespace

// Binds each check to its record type. The short rules are written in place as lambdas that
// capture nothing, so they keep no state between records.
void RegisterRecordRules(Validator& v) {
  v.RegisterStructRule<legacy::IPNAT>(CheckIPNAT);
  v.RegisterStructRule<legacy::WorkloadEndpointSpec>(CheckWorkloadEndpointSpec);
  v.RegisterStructRule<legacy::HostEndpointSpec>([](StructLevel& s, const legacy::HostEndpointSpec& spec) {
    // An endpoint has to be identified by an interface name or by at least one expected address.
    // An empty address list counts the same as an absent one.
    if (spec.interfaceName.empty() && (!spec.expectedIPs || spec.expectedIPs->empty())) {
      Report(s, spec.interfaceName, "InterfaceName", "no interface or expected IPs have been specified");
    }
  });
  v.RegisterStructRule<legacy::IPPool>(CheckIPPool);
  v.RegisterStructRule<legacy::ICMPFields>([](StructLevel& s, const legacy::ICMPFields& icmp) {
    // A code has meaning just within its type, so a type alone passes and a code alone does not.
    if (icmp.code && !icmp.type) {
      Report(s, *icmp.code, "Code", "ICMP code specified without an ICMP type");
    }
  });
  v.RegisterStructRule<legacy::Rule>(CheckRule);
  v.RegisterStructRule<legacy::NodeSpec>([](StructLevel& s, const legacy::NodeSpec& spec) {
    // A node without BGP settings is valid; returning here also keeps the dereference below from
    // reading an empty optional.
    if (!spec.bgp) {
      return;
    }
    const legacy::NodeBGPSpec& bgp = *spec.bgp;
    // One family is enough. When both are absent this is the sole finding, since the two tests
    // below need an address.
    if (!bgp.ipv4Address && !bgp.ipv6Address) {
      Report(s, bgp, "BGP.IPv4Address", "no BGP IP address and subnet specified");
    }
    if (bgp.ipv4Address && bgp.ipv4Address->Version() != 4) {
      Report(s, *bgp.ipv4Address, "BGP.IPv4Address", "invalid IPv4 address and subnet specified");
    }
    if (bgp.ipv6Address && bgp.ipv6Address->Version() != 6) {
      Report(s, *bgp.ipv6Address, "BGP.IPv6Address", "invalid IPv6 address and subnet specified");
    }
  });
  v.RegisterStructRule<legacy::BGPPeerMetadata>([](StructLevel& s, const legacy::BGPPeerMetadata& meta) {
    // A global peer applies to all nodes, so naming one contradicts the scope. The scope is
    // compared exactly, in lower case.
    if (meta.scope == "global" && !meta.node.empty()) {
      Report(s, meta.node, "Metadata.Node", "no BGP Peer node name should be specified when scope is global");
    }
  });
  v.RegisterStructRule<legacy::PolicySpec>(CheckPolicySpec);
}

}  // namespace nerova::vunda::pkg::validator::v1::internal
