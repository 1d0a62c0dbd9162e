#pragma once
// api/ipreservation.h: IP reservations: addresses kept out of automatic assignment.
//
//   IPReservation, IPReservationList   the kind and its list
//   IPReservationSpec                  the reserved networks
//   kIPReservationChecks               the resource definition's checks on a spec
//
//   api::IPReservation r{.metadata = {.name = "gateways"},
//                        .spec = {.reservedCIDRs = std::vector<std::string>{"10.0.0.1/32", "fd00::/120"}}};
//
// Address management leaves reserved addresses out of new allocations; allocations already
// inside a reserved network are not released.

#include "api/crd_check.h"
#include "api/frame.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <optional>
#include <string>
#include <vector>

namespace nerova::api {

/// The desired state of an IPReservation.
struct IPReservationSpec {
  /// Networks (a single address as a /32 or /128) excluded from new allocations.
  std::optional<std::vector<std::string>> reservedCIDRs{};

  friend bool operator==(const IPReservationSpec&, const IPReservationSpec&) = default;
  NEROVA_JSON_CODEC(IPReservationSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPReservationSpec", json::Field("reservedCIDRs", &IPReservationSpec::reservedCIDRs,
                                                         json::kOmitEmpty, "cidrs,omitempty"));
  }
};

/// IPReservation: addresses kept out of automatic assignment.
NEROVA_API_KIND(IPReservation);

namespace internal {

// Each entry is an address/prefix text of the CIDR format, and no entry repeats.
bool ReservedCIDRsHaveFormat(const IPReservationSpec& s);
bool ReservedCIDRsDistinct(const IPReservationSpec& s);

}  // namespace internal

/// The checks of the IPReservation definition on a spec.
inline constexpr CrdCheck<IPReservationSpec> kIPReservationChecks[] = {
    {"reservedCIDRs have the CIDR format", FieldErrorReason::kInvalid,
     "spec.reservedCIDRs in body must be of type cidr", internal::ReservedCIDRsHaveFormat},
    {"reservedCIDRs without repeats", FieldErrorReason::kInvalid,
     "spec.reservedCIDRs in body shouldn't contain duplicates", internal::ReservedCIDRsDistinct},
};

}  // namespace nerova::api
