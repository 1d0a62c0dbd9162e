/*
 * Turns address reservations into limits for allocation: the longest prefix a block may have once
 * its reserved addresses are counted, and the address ranges held back by IPReservation resources.
 * For the ranges, one listing is flattened into parsed networks, which are then wrapped in a
 * filter. A failed listing is returned as an error, while a malformed entry is only logged and
 * skipped.
 */
#include "lib/ipam/reserved.h"

#include "lib/std/gofmt/excerpt.h"
#include "platform/log/log.h"

#include <absl/strings/ascii.h>

#include <bit>
#include <memory>
#include <string>
#include <string_view>

namespace nerova::ipam {

// The block is strictly larger than the reserved total, so at least one address stays usable: a
// total of 15 has bit length 4 and gives /28 in IPv4, while 16 needs 5 bits and gives /27.
Result<int> GetMaxPrefixLen(int ipVersion, const std::optional<HostReservedAttr>& reserved) {
  const int bits = ipVersion == 4 ? 32 : 128;
  if (!reserved) {
    return bits;
  }
  // Summed wide, so that no pair of counts overflows.
  const __int128 reservedCount = __int128{reserved->startOfBlock} + reserved->endOfBlock;
  // A present attribute reserving nothing is an error; only an absent one means no limit.
  if (reservedCount <= 0) {
    return Error::New("HostReservedAttr has wrong parameters");
  }
  // Positive and below 2^64 (two counts of at most 2^63 - 1 each).
  const int bitLength = static_cast<int>(std::bit_width(static_cast<uint64_t>(reservedCount)));
  const int longest = bits - bitLength;
  // An IPv4 total of 2^31 has bit length 32 and leaves 0, which is refused.
  if (longest <= 0) {
    return Error::New("HostReservedAttr has wrong parameters");
  }
  return longest;
}

std::vector<net::IPNet> ReservedCIDRs(std::span<const api::IPReservation> reservations) {
  std::vector<net::IPNet> out;
  for (const api::IPReservation& reservation : reservations) {
    if (!reservation.spec.reservedCIDRs) {
      continue;
    }
    for (const std::string& entry : *reservation.spec.reservedCIDRs) {
      const absl::string_view trimmed = absl::StripAsciiWhitespace(entry);
      const std::string_view text(trimmed.data(), trimmed.size());
      // Blank entries are dropped without the log line that malformed ones get.
      if (text.empty()) {
        continue;
      }
      Result<net::ParsedCIDR> parsed = net::ParseCIDROrIP(text);
      if (!parsed) {
        platform::log::WithFields({{"error", parsed.error()},
                                   {"reservation", stdx::gofmt::Excerpt(reservation.metadata.name)},
                                   {"cidr", stdx::gofmt::Excerpt(text)}})
            .Error("Ignoring malformed CIDR in IPReservation.");
        continue;
      }
      out.push_back(parsed->net);
    }
  }
  return out;
}

Result<std::vector<net::IPNet>> GetReservedCIDRs(const Context& ctx, IPReservationInterface& reservations) {
  NEROVA_TRY(const api::IPReservationList list, reservations.List(ctx));
  if (!list.items) {
    return std::vector<net::IPNet>{};
  }
  return ReservedCIDRs(*list.items);
}

Result<AddrFilterPtr> GetReservedIPs(const Context& ctx, IPReservationInterface& reservations) {
  NEROVA_TRY(std::vector<net::IPNet> cidrs, GetReservedCIDRs(ctx, reservations));
  if (cidrs.empty()) {
    return AddrFilterPtr(std::make_shared<NilAddrFilter>());
  }
  return AddrFilterPtr(std::make_shared<CIDRSliceFilter>(std::move(cidrs)));
}

}  // namespace nerova::ipam
