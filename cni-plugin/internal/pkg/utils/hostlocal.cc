/*
 * Rewrites the IPAM JSON of a CNI configuration in place, turning pod CIDR keywords into real
 * subnets and fitting IPv4 ranges to them. The top-level "ipam" object and each entry of its range
 * sets go through the same single-object rewrite, as both shapes carry a subnet and bounds. Each
 * level is decoded, changed and encoded back into its parent's text, innermost first. Bounds are
 * computed only once the subnet is resolved, because they derive from its network and mask.
 */
#include "cni-plugin/internal/pkg/utils/hostlocal.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"

#include <algorithm>
#include <array>
#include <vector>

namespace nerova::cni_plugin::utils {
namespace {

using stdx::gofmt::Errorf;
using stdx::json::Kind;
using stdx::json::RawJson;

// Addresses compared byte by byte in their 4-byte form (16-byte when they have none).
std::vector<uint8_t> OrderBytes(const net::IP& ip) {
  const net::IP v4 = ip.To4();
  const net::IP& form = v4.IsEmpty() ? ip : v4;
  return {form.Bytes().begin(), form.Bytes().end()};
}

// A value as the refusals show it: its JSON text, "<nil>" for null or absent.
std::string Shown(const RawJson* value) {
  return value == nullptr || rawconf::KindOf(*value) == Kind::kNull ? std::string("<nil>") : value->text;
}

}  // namespace

Result<void> ReplaceHostLocalIPAMPodCIDRs(const platform::log::Entry& logger, rawconf::Object& conf,
                                          const PodCIDRSource& source) {
  auto ipamMember = conf.find("ipam");
  if (ipamMember == conf.end() || rawconf::KindOf(ipamMember->second) != Kind::kObject) {
    return Errorf("failed to parse host-local IPAM data; was expecting a dict, not: %v",
                  Shown(ipamMember == conf.end() ? nullptr : &ipamMember->second));
  }
  RawJson& ipamValue = ipamMember->second;
  // This has to run before the parse below: it rewrites ipamValue.text, and an object parsed
  // earlier would put the keyword back when it is encoded at the end.
  NEROVA_CHECK(ReplaceHostLocalIPAMPodCIDR(logger, ipamValue, source));
  NEROVA_TRY(rawconf::Object ipam, rawconf::ParseObject(ipamValue.text));
  auto ranges = ipam.find("ranges");
  if (ranges == ipam.end() || rawconf::KindOf(ranges->second) == Kind::kNull) {
    return Ok();
  }
  if (rawconf::KindOf(ranges->second) != Kind::kArray) {
    return Errorf("failed to parse host-local IPAM ranges section; was expecting a list, not: %v",
                  Shown(&ranges->second));
  }
  // The loops work on decoded elements, so an error in one range leaves the text of "ranges" as it
  // was, although the top-level subnet may already be replaced in conf.
  NEROVA_TRY(std::vector<RawJson> rangeSets, stdx::json::Decode<std::vector<RawJson>>(ranges->second.text));
  for (RawJson& rangeSetValue : rangeSets) {
    if (rawconf::KindOf(rangeSetValue) != Kind::kArray) {
      return Errorf("failed to parse host-local IPAM range set; was expecting a list, not: %v", Shown(&rangeSetValue));
    }
    NEROVA_TRY(std::vector<RawJson> rangeSet, stdx::json::Decode<std::vector<RawJson>>(rangeSetValue.text));
    for (RawJson& range : rangeSet) {
      NEROVA_CHECK(ReplaceHostLocalIPAMPodCIDR(logger, range, source));
    }
    NEROVA_TRY(rangeSetValue.text, stdx::json::Encode(rangeSet));
  }
  NEROVA_TRY(ranges->second.text, stdx::json::Encode(rangeSets));
  NEROVA_TRY(ipamValue.text, rawconf::EncodeObject(ipam));
  return Ok();
}

Result<void> ReplaceHostLocalIPAMPodCIDR(const platform::log::Entry& logger, RawJson& value,
                                         const PodCIDRSource& source) {
  logger.WithField("ipamData", value.text).Debug("Examining IPAM data for usePodCidr");
  if (rawconf::KindOf(value) != Kind::kObject) {
    return Errorf("failed to parse host-local IPAM data; was expecting a dict, not: %v", Shown(&value));
  }
  NEROVA_TRY(rawconf::Object ipam, rawconf::ParseObject(value.text));
  auto subnetMember = ipam.find("subnet");
  std::string subnet = subnetMember == ipam.end() ? std::string() : rawconf::StringOf(subnetMember->second).value_or("");

  if (stdx::ascii::EqualsIgnoreCase(subnet, "usePodCidr")) {
    Result<PodCIDRs> cidrs = source();
    if (!cidrs) {
      logger.Error("Failed to getPodCidrs");
      return std::move(cidrs).error();
    }
    if (cidrs->v4.empty()) {
      return Error::New("usePodCidr found but there is no IPv4 CIDR configured");
    }
    rawconf::SetString(ipam, "subnet", cidrs->v4);
    // The local copy follows the object, so the check below sees a CIDR instead of the keyword and
    // goes on to set the Windows range.
    subnet = cidrs->v4;
    logger.Infof("Nerova CNI passing podCidr to host-local IPAM: %s", subnet);
  }

  // A plain subnet, a missing one and a just replaced IPv4 keyword all take this branch; only the
  // IPv6 keyword goes past it.
  if (!stdx::ascii::EqualsIgnoreCase(subnet, "usePodCidrIPv6")) {
    Result<void> adjusted = UpdateHostLocalIPAMDataForWindows(subnet, ipam);
    NEROVA_TRY(value.text, rawconf::EncodeObject(ipam));  // what was set before a failure stays
    return adjusted;
  }

  Result<PodCIDRs> cidrs = source();
  if (!cidrs) {
    logger.Error("Failed to ipv6 getPodCidrs");
    return std::move(cidrs).error();
  }
  if (cidrs->v6.empty()) {
    return Error::New("usePodCidrIPv6 found but there is no IPv6 CIDR configured");
  }
  rawconf::SetString(ipam, "subnet", cidrs->v6);
  logger.Infof("Nerova CNI passing podCidrv6 to host-local IPAM: %s", cidrs->v6);
  NEROVA_TRY(value.text, rawconf::EncodeObject(ipam));
  return Ok();
}

Result<void> UpdateHostLocalIPAMDataForWindows(std::string_view subnet, rawconf::Object& ipam) {
  if (subnet.empty()) {
    return Ok();
  }
  platform::log::Info("Updating host-local IPAM configuration to reserve IPs for Windows bridge.");
  NEROVA_TRY(net::ParsedCIDR parsed, net::ParseCIDR(subnet));
  if (parsed.ip.To4().IsEmpty()) {
    return Ok();
  }
  const auto [defaultStart, defaultEnd] = GetIPRanges(parsed.net);
  auto current = [&](std::string_view key) {
    auto it = ipam.find(key);
    return it == ipam.end() ? std::string() : rawconf::StringOf(it->second).value_or("");
  };
  NEROVA_TRY(std::string start, ValidateRangeOrSetDefault(current("rangeStart"), defaultStart, parsed.net, true));
  // Written before the end is checked, so a rangeEnd that does not parse returns its error with
  // rangeStart already set.
  rawconf::SetString(ipam, "rangeStart", start);
  NEROVA_TRY(std::string end, ValidateRangeOrSetDefault(current("rangeEnd"), defaultEnd, parsed.net, false));
  rawconf::SetString(ipam, "rangeEnd", end);
  return Ok();
}

std::pair<std::string, std::string> GetIPRanges(const net::IPNet& subnet) {
  const net::IP address = subnet.ip.To4();
  const net::IPMask& mask = subnet.mask;
  const auto bytes = address.Bytes();
  const auto maskBytes = mask.Bytes();
  const size_t maskOffset = maskBytes.size() - bytes.size();  // a 16-byte mask of an IPv4 subnet
  std::array<uint8_t, 4> start{};
  std::array<uint8_t, 4> end{};
  for (size_t i = 0; i < 4; ++i) {
    start[i] = bytes[i] & maskBytes[maskOffset + i];
    end[i] = static_cast<uint8_t>(start[i] | ~maskBytes[maskOffset + i]);
  }
  // In a network address of /30 or shorter the two low bits are zero, so the OR adds exactly 3 and
  // cannot carry.
  start[3] |= 3;
  end[3] = static_cast<uint8_t>(end[3] - 1);
  return {net::IP::FromArray(start).String(), net::IP::FromArray(end).String()};
}

Result<std::string> ValidateRangeOrSetDefault(std::string_view rangeText, std::string_view defaultText,
                                              const net::IPNet& subnet, bool isRangeStart) {
  // The default is parsed first, so a bad one is an error even when no bound is configured.
  const std::optional<net::IP> fallback = net::ParseIP(defaultText);
  if (!fallback) {
    return Error::New("expRange contains invalid ip");
  }
  if (rangeText.empty()) {
    return std::string(defaultText);
  }
  const std::optional<net::IP> configured = net::ParseIP(rangeText);
  if (!configured) {
    return Error::New("range contains invalid ip");
  }
  if (!subnet.Contains(*configured)) {
    return std::string(defaultText);
  }
  return (isRangeStart ? ValidateStartRange(*configured, *fallback) : ValidateEndRange(*configured, *fallback)).String();
}

net::IP ValidateStartRange(const net::IP& configured, const net::IP& fallback) {
  return OrderBytes(configured) < OrderBytes(fallback) ? fallback : configured;
}

net::IP ValidateEndRange(const net::IP& configured, const net::IP& fallback) {
  return OrderBytes(configured) <= OrderBytes(fallback) ? configured : fallback;
}

}  // namespace nerova::cni_plugin::utils
