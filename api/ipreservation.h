#pragma once
// api/ipreservation.h: IP reservations: addresses kept out of automatic assignment.
//
//   IPReservation, IPReservationList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

namespace nerova::api {

/// The desired state of an IPReservation.
struct IPReservationSpec {
  friend bool operator==(const IPReservationSpec&, const IPReservationSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("IPReservationSpec"); }
};

/// IPReservation: addresses kept out of automatic assignment.
NEROVA_API_KIND(IPReservation);

}  // namespace nerova::api
