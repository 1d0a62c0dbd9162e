#pragma once
// lib/ipam/reserved.h: the addresses IP reservations withhold, and the longest block a host
// reservation leaves room in.
//
//   GetMaxPrefixLen    the longest prefix a block may have under a HostReservedAttr
//   ReservedCIDRs      the reserved prefixes of a list of IP reservations
//   GetReservedCIDRs   ReservedCIDRs of every reservation, listed afresh
//   GetReservedIPs     the filter of those prefixes (NilAddrFilter when there are none)
//
//   NEROVA_TRY(int longest, ipam::GetMaxPrefixLen(4, ipam::WindowsHostReservedAttr()));   // 29
//   NEROVA_TRY(ipam::AddrFilterPtr reserved, ipam::GetReservedIPs(ctx, reservations));
//   reserved->MatchesIP(address);

#include "api/ipreservation.h"
#include "lib/ipam/addr_filter.h"
#include "lib/ipam/interface.h"
#include "lib/ipam/records.h"
#include "lib/net/ip.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <optional>
#include <span>
#include <vector>

namespace nerova::ipam {

/// The longest prefix length a block of ipVersion may have: 32 or 128 without a reservation,
/// else that less the bit length of startOfBlock + endOfBlock, so that at least one address
/// stays unreserved. "HostReservedAttr has wrong parameters" when the reservation reserves
/// nothing or too much for any block.
Result<int> GetMaxPrefixLen(int ipVersion, const std::optional<HostReservedAttr>& reserved);

/// Every entry of every reservation's reservedCIDRs, in order: a CIDR, or a single address as
/// its host network; blanks around an entry are trimmed and empty entries skipped. An entry
/// that parses neither way is logged at error level ("Ignoring malformed CIDR in
/// IPReservation.") and skipped.
std::vector<net::IPNet> ReservedCIDRs(std::span<const api::IPReservation> reservations);

/// ReservedCIDRs of every reservation reservations lists; the listing's error unchanged.
Result<std::vector<net::IPNet>> GetReservedCIDRs(const Context& ctx, IPReservationInterface& reservations);

/// A CIDRSliceFilter over GetReservedCIDRs, or a NilAddrFilter when there are none.
Result<AddrFilterPtr> GetReservedIPs(const Context& ctx, IPReservationInterface& reservations);

}  // namespace nerova::ipam
