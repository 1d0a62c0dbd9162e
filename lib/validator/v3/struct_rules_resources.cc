// lib/validator/v3/struct_rules_resources.cc: the struct rules of workload endpoints, IP pools,
// nodes, the IPAM and BGP kinds and the agent configuration.

#include "api/bgp_configuration.h"
#include "api/bgp_peer.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/net/ip.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/validator/v3/addresses_internal.h"
#include "lib/validator/v3/patterns_internal.h"
#include "lib/validator/v3/rules_internal.h"
#include "lib/validator/v3/struct_rules_internal.h"
#include "platform/k8s/validation/validation.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <vector>

namespace nerova::validator::v3::internal {
namespace {

namespace internalapi = apis::internalapi;
namespace k8s = platform::k8s::validation;
namespace log = platform::log;
using platform::validator::StructLevel;
using platform::validator::Validator;

// Checks the specs of endpoints, pools, nodes, IPAM, BGP and the agent for what one field alone
// cannot show, such as matching address families, NAT addresses inside the endpoint's networks, or
// the total of route tables. Larger checks are functions of their own and short ones are lambdas,
// and RegisterResourceRules binds each to its record type. Text is parsed again in each rule, and
// a later step that needs the parsed value is skipped when parsing failed. Findings go through
// Report, and some rules also write to the log.
constexpr int64_t kMaxRouteTables = 65536;

// True when the mask covers the full address: 32 of 32 bits for IPv4 or 128 of 128 for IPv6, while
// a /24 leaves 24 below 32.
bool IsSingleAddress(const net::ParsedCIDR& parsed) {
  const auto [ones, bits] = parsed.net.mask.PrefixSize();
  return ones >= bits;
}

// text read with ParseCIDROrIP; a text that does not parse is reported under field.
Result<net::ParsedCIDR> ParseOrReport(StructLevel& s, const std::string& text, std::string_view field,
                                      std::string_view reason) {
  // The failure is both reported and returned, so callers only have to skip the value and must not
  // report it again.
  Result<net::ParsedCIDR> parsed = net::ParseCIDROrIP(text);
  if (!parsed) {
    Report(s, text, field, reason);
  }
  return parsed;
}

void CheckIPNAT(StructLevel& s, const internalapi::IPNAT& nat) {
  // The level test avoids preparing the excerpts when debug logging is off.
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Internal IP: %s; External IP: %s", stdx::gofmt::ExcerptOf{nat.internalIP},
                stdx::gofmt::ExcerptOf{nat.externalIP});
  }
  const Result<net::ParsedCIDR> internalIP = ParseOrReport(s, nat.internalIP, "InternalIP", "invalid IP address");
  const Result<net::ParsedCIDR> externalIP = ParseOrReport(s, nat.externalIP, "ExternalIP", "invalid IP address");
  // Families can be compared only when both addresses parsed; a mismatch is put on the external
  // address.
  if (internalIP && externalIP && internalIP->ip.Version() != externalIP->ip.Version()) {
    Report(s, nat.externalIP, "ExternalIP", "mismatched IP versions");
  }
}

void CheckWorkloadEndpointSpec(StructLevel& s, const internalapi::WorkloadEndpointSpec& spec) {
  static const std::vector<std::string> kNone;
  // An absent list is treated as empty, so the NAT search below can use the same variable.
  const std::vector<std::string>& networks = spec.ipNetworks ? *spec.ipNetworks : kNone;
  for (const std::string& entry : networks) {
    const Result<net::ParsedCIDR> parsed = ParseOrReport(s, entry, "IPNetworks", "invalid CIDR");
    if (parsed && !IsSingleAddress(*parsed)) {
      Report(s, networks, "IPNetworks", "IP network contains multiple addresses");
    }
  }
  // The two parse checks come before the two family checks.
  const Result<net::ParsedCIDR> v4 = ParseOrReport(s, spec.ipv4Gateway, "IPv4Gateway", "invalid CIDR");
  const Result<net::ParsedCIDR> v6 = ParseOrReport(s, spec.ipv6Gateway, "IPv6Gateway", "invalid CIDR");
  // The emptiness test keeps a gateway that parsed without yielding an address from being reported
  // for its family.
  if (v4 && !v4->ip.IsEmpty() && v4->ip.Version() != 4) {
    Report(s, spec.ipv4Gateway, "IPv4Gateway", "invalid IPv4 gateway address specified");
  }
  if (v6 && !v6->ip.IsEmpty() && v6->ip.Version() != 6) {
    Report(s, spec.ipv6Gateway, "IPv6Gateway", "invalid IPv6 gateway address specified");
  }
  if (!spec.ipNATs || spec.ipNATs->empty()) {
    return;
  }
  for (const internalapi::IPNAT& nat : *spec.ipNATs) {
    // Parsed directly rather than through ParseOrReport, because a failure here is reported under
    // IPNATs with its own text.
    Result<net::ParsedCIDR> internalIP = net::ParseCIDROrIP(nat.internalIP);
    if (!internalIP) {
      // Reported, and left out of the search: there is no address to look for.
      Report(s, nat.internalIP, "IPNATs", "invalid InternalIP CIDR");
      continue;
    }
    bool inside = false;
    for (const std::string& entry : networks) {
      // Networks are parsed anew for each NAT, so an entry that does not parse is reported again
      // whenever a search reaches it. The search stops at the first network that contains the
      // address.
      const Result<net::ParsedCIDR> network = ParseOrReport(s, entry, "IPNetworks", "invalid CIDR");
      if (!network) {
        continue;
      }
      if (network->net.Contains(internalIP->ip)) {
        inside = true;
        break;
      }
    }
    if (!inside) {
      Report(s, *spec.ipNATs, "IPNATs", "NAT is not in the endpoint networks");
      // The first NAT outside the networks ends the rule, so this finding appears at most once per
      // endpoint.
      return;
    }
  }
}

void CheckIPPoolSpec(StructLevel& s, const api::IPPoolSpec& spec) {
  // There is no return here: an empty CIDR still goes on to the parse below.
  if (spec.cidr.empty()) {
    Report(s, spec.cidr, "IPpool.CIDR", "IPPool CIDR must be specified");
  }
  Result<net::ParsedCIDR> parsed = net::ParseCIDROrIP(spec.cidr);
  if (!parsed) {
    Report(s, spec.cidr, "IPpool.CIDR", "IPPool CIDR must be a valid subnet");
    // The mask check needs a parsed value, and the allowed uses are not looked at either once the
    // CIDR has failed.
    return;
  }
  if (!IsStrictlyMasked(*parsed)) {
    Report(s, spec.cidr, "IPpool.CIDR", "IP pool CIDR is not strictly masked");
  }
  if (spec.allowedUses) {
    for (const api::IPPoolAllowedUse& use : *spec.allowedUses) {
      // Names are compared exactly, including case, and each unknown use gives a finding of its
      // own.
      if (use != "Tunnel" && use != "Workload" && use != "LoadBalancer") {
        Report(s, *spec.allowedUses, "IPpool.AllowedUses", "unknown use: " + use);
      }
    }
  }
}

void CheckBGPPeerSpec(StructLevel& s, const api::BGPPeerSpec& spec) {
  // The rule concerns the pair only, so it has nothing to compare unless both fields are set.
  if (spec.reachableBy.empty() || spec.peerIP.empty()) {
    return;
  }
  const std::optional<net::IP> reachableBy = net::ParseIP(spec.reachableBy);
  // The peer may be written with a port, so the host part is split off before it is parsed.
  const std::optional<IPPort> peer = ProcessIPPort(spec.peerIP);
  // Text that does not parse ends the rule without a finding; only a proven mismatch of families
  // is reported here.
  if (!reachableBy || !peer) {
    return;
  }
  const std::optional<net::IP> peerIP = net::ParseIP(peer->host);
  if (peerIP && peerIP->Version() != reachableBy->Version()) {
    Report(s, spec.reachableBy, "ReachableBy", "ReachableBy and PeerIP address family mismatched");
  }
}

// kNone means that the text has neither numeric form, which callers may still accept as the name
// of a defined community.
enum class CommunityForm { kNone, kStandard, kLarge };

// Which form text has; each number that does not fit the form's width gives a finding.
CommunityForm CheckCommunity(StructLevel& s, const std::string& text, std::string_view field) {
  const Patterns& p = GetPatterns();
  CommunityForm form = CommunityForm::kNone;
  if (RE2::PartialMatch(text, p.community)) {
    form = CommunityForm::kStandard;
  } else if (RE2::PartialMatch(text, p.largeCommunity)) {
    form = CommunityForm::kLarge;
  } else {
    return form;
  }
  const int bits = form == CommunityForm::kStandard ? 16 : 32;
  // Gives 65535 for 16 bits and 4294967295 for 32. The shifted one must be 64 bits wide, since
  // shifting a 32-bit value by 32 is undefined.
  const uint64_t limit = (uint64_t{1} << bits) - 1;
  re2::StringPiece rest(text);
  std::string number;
  // Each call moves rest past the number it found, which ends the loop. If the standard form is
  // 65000:70000, the first number passes and the second, above 65535, gives one finding. The
  // number pattern must keep a capture group, or nothing would be extracted.
  while (RE2::FindAndConsume(&rest, p.number, &number)) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A run of digits too long even for 64 bits makes from_chars fail, and is reported like any
    // other number above the limit.
    if (ec != std::errc() || end != number.data() + number.size() || value > limit) {
      Report(s, text, field, fmt::format("invalid community value, expected {} bit value", bits));
    }
  }
  // The form is returned even after a number was out of range, so callers do not add a format
  // finding on top.
  return form;
}

void CheckBGPConfigurationSpec(StructLevel& s, const api::BGPConfigurationSpec& spec) {
  if (spec.communities) {
    for (const api::Community& community : *spec.communities) {
      if (CheckCommunity(s, community.value, "Spec.Communities[].Value") == CommunityForm::kNone) {
        log::Warnf("community value is invalid: %v", stdx::gofmt::ExcerptOf{community.value});
        Report(s, community.value, "Spec.Communities[].Value", "invalid community value or format used.");
      }
    }
  }
  if (!spec.prefixAdvertisements) {
    return;
  }
  for (const api::PrefixAdvertisement& advertisement : *spec.prefixAdvertisements) {
    // A bad CIDR does not stop the advertisement's communities from being checked as well.
    if (!net::ParseCIDROrIP(advertisement.cidr)) {
      log::Warnf("CIDR value is invalid: %v", stdx::gofmt::ExcerptOf{advertisement.cidr});
      Report(s, advertisement.cidr, "Spec.PrefixAdvertisement[].CIDR", "invalid CIDR value.");
    }
    if (!advertisement.communities) {
      continue;
    }
    for (const std::string& text : *advertisement.communities) {
      // An entry is either a literal community or the name of one defined in this spec. Only text
      // without a literal form is looked up by name.
      if (CheckCommunity(s, text, "Spec.PrefixAdvertisement[].Communities[]") != CommunityForm::kNone) {
        continue;
      }
      bool defined = false;
      // With no communities defined, every such name counts as undefined.
      if (spec.communities) {
        for (const api::Community& community : *spec.communities) {
          defined = defined || community.name == text;
        }
      }
      if (!defined) {
        Report(s, text, "Spec.PrefixAdvertisement[].Communities[]", "community used is invalid or not defined.");
      }
    }
  }
}

// The three checks are independent, so one range can fail several: min 0 with max -1 gives both
// the order finding and the one for indices below 1.
void CheckRouteTableIDRange(StructLevel& s, const api::RouteTableIDRange& range) {
  const auto fail = [&](std::string_view reason) {
    log::Warnf("RouteTableRange is invalid: %v", stdx::gofmt::Excerpt(s.Current().Text()));
    Report(s, range, "RouteTableRange", reason);
  };
  if (range.max < range.min) {
    fail("min value cannot be greater than max value");
  }
  if (range.min <= 0) {
    fail("cannot target indices < 1");
  }
  // The highest accepted index is the largest 32-bit unsigned value, so the bounds are compared in
  // 64 bits.
  if (range.max > int64_t{4294967295}) {
    fail("max index too high");
  }
}

void CheckTovakConfigurationSpec(StructLevel& s, const api::TovakConfigurationSpec& spec) {
  if (spec.kubeNodePortRanges) {
    const std::vector<api::numorstring::Port>& ranges = *spec.kubeNodePortRanges;
    // Seven ranges pass and eight are reported; the entries are still checked after that.
    if (ranges.size() > 7) {
      Report(s, ranges, "KubeNodePortRanges", "node port ranges list is too long (max 7)");
    }
    for (const api::numorstring::Port& port : ranges) {
      // There is no break, so every named port adds a finding, each carrying the whole list.
      if (!port.portName.empty()) {
        Report(s, ranges, "KubeNodePortRanges", "node port ranges should not contain named ports");
      }
    }
  }
  if (spec.externalNodesCIDRList) {
    for (const std::string& cidr : *spec.externalNodesCIDRList) {
      if (log::IsLevelEnabled(log::Level::kDebug)) {
        log::Debugf("Cidr is: %s", stdx::gofmt::ExcerptOf{cidr});
      }
      Result<net::ParsedCIDR> parsed = net::ParseCIDROrIP(cidr);
      // The version may be read only after a successful parse, hence the else branch.
      if (!parsed) {
        Report(s, cidr, "ExternalNodesCIDRList", "has invalid CIDR(s)");
      } else if (parsed->ip.Version() != 4) {
        Report(s, cidr, "ExternalNodesCIDRList", "has invalid IPv6 CIDR");
      }
    }
  }
  const std::string& region = spec.openstackRegion;
  // A region of 46 bytes is still accepted. A longer one gets only the length finding, and an
  // empty one is left alone.
  if (region.size() > 46) {
    Report(s, region, "OpenstackRegion", "is too long");
  } else if (!region.empty() && !k8s::IsDNS1123Label(region).empty()) {
    Report(s, region, "OpenstackRegion", "must be a valid DNS label");
  }
  // Pointers avoid copying the strings, and each is paired with the field name used in its
  // finding.
  const std::pair<const std::string*, std::string_view> addresses[] = {
      {&spec.natOutgoingAddress, "NATOutgoingAddress"},
      {&spec.deviceRouteSourceAddress, "DeviceRouteSourceAddress"},
      {&spec.deviceRouteSourceAddressIPv6, "DeviceRouteSourceAddressIPv6"}};
  for (const auto& [text, field] : addresses) {
    if (!text->empty() && !net::ParseIP(*text)) {
      Report(s, *text, field, "is not a valid IP address");
    }
  }
  if (spec.routeTableRanges) {
    // Summed in 128 bits: no span of two 64-bit bounds, nor a short sum of them, overflows.
    __int128 tables = 0;
    for (const api::RouteTableIDRange& range : *spec.routeTableRanges) {
      // Both ends count, so 1 to 250 adds 250 tables. Ranges that overlap are counted in full each
      // time.
      tables += static_cast<__int128>(range.max) - range.min + 1;
      if (tables >= kMaxRouteTables) {
        break;
      }
    }
    // The limit itself is already too many: 1 to 65535 passes, and 1 to 65536 is reported.
    if (tables >= kMaxRouteTables) {
      Report(s, *spec.routeTableRanges, "RouteTableRanges", "targets too many tables");
    }
  }
}

}  // namespace

void RegisterResourceRules(Validator& v) {
  const Patterns& p = GetPatterns();
  v.RegisterStructRule<internalapi::IPNAT>(CheckIPNAT);
  v.RegisterStructRule<internalapi::WorkloadEndpointSpec>(CheckWorkloadEndpointSpec);
  v.RegisterStructRule<api::IPPoolSpec>(CheckIPPoolSpec);
  v.RegisterStructRule<internalapi::NodeSpec>([](StructLevel& s, const internalapi::NodeSpec& spec) {
    // A node without a BGP section passes; one that is present with every field at its default is
    // reported.
    if (spec.bgp && *spec.bgp == internalapi::NodeBGPSpec{}) {
      Report(s, *spec.bgp, "BGP", "Spec.BGP should not be empty");
    }
  });
  v.RegisterStructRule<api::IPAMConfigurationSpec>([](StructLevel& s, const api::IPAMConfigurationSpec& spec) {
    if (spec.maxBlocksPerHost < 0) {
      Report(s, spec.maxBlocksPerHost, "MaxBlocksPerHost", "must be greater than or equal to 0");
    }
  });
  v.RegisterStructRule<api::BGPPeerSpec>(CheckBGPPeerSpec);
  v.RegisterStructRule<api::BGPConfigurationSpec>(CheckBGPConfigurationSpec);
  v.RegisterStructRule<api::BlockAffinitySpec>([](StructLevel& s, const api::BlockAffinitySpec& spec) {
    if (spec.deleted) {
      Report(s, spec, "Spec.Deleted", "spec.Deleted cannot be set to \"true\"");
    }
  });
  v.RegisterStructRule<api::RouteTableRange>([](StructLevel& s, const api::RouteTableRange& range) {
    // All three conditions share one finding, unlike the ID ranges above, where each condition has
    // its own.
    if (range.min <= 0 || range.max < range.min || range.max > 250) {
      log::Warnf("RouteTableRange is invalid: %v", stdx::gofmt::Excerpt(s.Current().Text()));
      Report(s, range, "RouteTableRange", "must be a range of route table indices within 1..250");
      return;
    }
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::Debugf("RouteTableRange is valid: %v", stdx::gofmt::Excerpt(s.Current().Text()));
    }
  });
  v.RegisterStructRule<api::RouteTableIDRange>(CheckRouteTableIDRange);
  v.RegisterStructRule<api::TovakConfigurationSpec>(CheckTovakConfigurationSpec);
  v.RegisterStructRule<api::HealthTimeoutOverride>([&p](StructLevel& s, const api::HealthTimeoutOverride& o) {
    // The pattern carries its own anchors, so a partial match still covers the whole name, and an
    // empty name fails because one character is required.
    if (!RE2::PartialMatch(o.name, p.healthName)) {
      Report(s, o, "HealthTimeoutOverride.Name", "name should match regex " + std::string(kHealthNamePattern));
    }
    // A timeout of zero is accepted; only negative ones are reported.
    if (o.timeout.duration.count() < 0) {
      Report(s, o, "HealthTimeoutOverride.Timeout", "Timeout should not be negative");
    }
  });
}

}  // namespace nerova::validator::v3::internal
