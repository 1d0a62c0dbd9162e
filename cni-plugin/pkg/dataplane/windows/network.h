#pragma once
// cni-plugin/pkg/dataplane/windows/network.h: the host's container networks in HNS.
//
//   CreateNetworkName      "<base>-a-b-c-d" for a subnet a.b.c.d/len
//   GetNthIP               the n-th address of a subnet (last octet only)
//   EnsureNetworkExists    the L2Bridge network of a subnet, reused or re-created
//   CreateAndAttachHostEP  the network's host endpoint, attached to host compartment 1
//
// Every call reads the current HNS state afresh and repairs what does not match; nothing is
// kept between calls.

#include "lib/net/ip.h"
#include "lib/std/errors/errors.h"
#include "platform/hns/api.h"
#include "platform/log/log.h"

#include <string>
#include <string_view>

namespace nerova::cni_plugin::dataplane::windows {

/// The base name, "-", then the subnet's network address with every "." replaced by "-" (the
/// prefix length is not part of it).
std::string CreateNetworkName(std::string_view baseName, const net::IPNet& subnet);

/// The subnet's network address with n added to its last octet alone (no carry). An IPv6
/// subnet, or a sum past 255, is an error.
Result<net::IP> GetNthIP(const net::IPNet& subnet, int n);

/// The L2Bridge network of that name for subnet: an existing one of that name with a subnet of
/// exactly this prefix and gateway (.1) text is reused whatever its type; otherwise one of
/// that name is deleted and a new one created.
Result<platform::hns::HnsNetwork> EnsureNetworkExists(platform::hns::Hns& hns, std::string_view networkName,
                                                      const net::IPNet& subnet, const platform::log::Entry& log);

/// The L2Bridge host endpoint endpointName on network, holding the subnet's second address:
/// reused when it holds that address (attached again when its network ID differs from the
/// network's, compared upper-cased), otherwise deleted and created anew and attached.
Result<platform::hns::HnsEndpoint> CreateAndAttachHostEP(platform::hns::Hns& hns, std::string_view endpointName,
                                                         const platform::hns::HnsNetwork& network,
                                                         const net::IPNet& subnet, const platform::log::Entry& log);

}  // namespace nerova::cni_plugin::dataplane::windows
