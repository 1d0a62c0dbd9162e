#pragma once
// cni-plugin/internal/pkg/utils/hostlocal.h: the host-local IPAM section given real subnets:
// "usePodCidr" and "usePodCidrIPv6" replaced by the node's pod CIDRs (or placeholders on DEL),
// and every IPv4 range narrowed so that the first three addresses and the broadcast address
// stay free for the Windows bridge network.
//
//   NEROVA_TRY(rawconf::Object conf, rawconf::ParseObject(args.stdinData));
//   NEROVA_CHECK(ReplaceHostLocalIPAMPodCIDRs(log::WithField("pod", name), conf, source));
//   NEROVA_TRY(args.stdinData, rawconf::EncodeObject(conf));
//
// For 10.244.1.0/24 the range becomes 10.244.1.3 to 10.244.1.254; a configured bound inside
// the subnet is kept when it narrows the range further. On failure the object may be changed
// in part.

#include "cni-plugin/internal/pkg/rawconf/rawconf.h"
#include "lib/net/ip.h"
#include "lib/std/errors/errors.h"
#include "platform/log/log.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::cni_plugin::utils {

/// The node's pod CIDRs as text; either may be empty.
struct PodCIDRs {
  std::string v4{};
  std::string v6{};
};
/// Where the pod CIDRs come from; asked once for each keyword replaced.
using PodCIDRSource = std::function<Result<PodCIDRs>()>;

/// Rewrites conf's "ipam" object and then every range of its "ranges" list of range sets.
/// Errors: "failed to parse host-local IPAM data; was expecting a dict, not: %v", "failed to
/// parse host-local IPAM ranges section; was expecting a list, not: %v", "failed to parse
/// host-local IPAM range set; was expecting a list, not: %v", and those of the rewrite of one
/// object.
Result<void> ReplaceHostLocalIPAMPodCIDRs(const platform::log::Entry& logger, rawconf::Object& conf,
                                          const PodCIDRSource& source);

/// One IPAM or range object (any JSON value, changed in place): its "subnet" replaced when it
/// is a keyword (in any letter case), then the Windows range set for an IPv4 subnet.
Result<void> ReplaceHostLocalIPAMPodCIDR(const platform::log::Entry& logger, stdx::json::RawJson& value,
                                         const PodCIDRSource& source);

/// "rangeStart" and "rangeEnd" of ipam for the IPv4 subnet; nothing for an empty or IPv6
/// subnet. The subnet's parse error, or a bound's.
Result<void> UpdateHostLocalIPAMDataForWindows(std::string_view subnet, rawconf::Object& ipam);

/// The default range of the subnet: its network address + 3 and its broadcast address - 1.
std::pair<std::string, std::string> GetIPRanges(const net::IPNet& subnet);

/// The bound to use: the default when the configured text is empty or outside the subnet, else
/// the narrower of the two. "expRange contains invalid ip", "range contains invalid ip".
Result<std::string> ValidateRangeOrSetDefault(std::string_view rangeText, std::string_view defaultText,
                                              const net::IPNet& subnet, bool isRangeStart);
/// The later of the two starts.
net::IP ValidateStartRange(const net::IP& configured, const net::IP& fallback);
/// The earlier of the two ends.
net::IP ValidateEndRange(const net::IP& configured, const net::IP& fallback);

}  // namespace nerova::cni_plugin::utils
