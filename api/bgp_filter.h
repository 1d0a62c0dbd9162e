#pragma once
// api/bgp_filter.h: BGP filters: import and export rules for routes.
//
//   BGPFilter, BGPFilterList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

namespace nerova::api {

/// The desired state of a BGPFilter.
struct BGPFilterSpec {
  friend bool operator==(const BGPFilterSpec&, const BGPFilterSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("BGPFilterSpec"); }
};

/// BGPFilter: import and export rules for routes.
NEROVA_API_KIND(BGPFilter);

}  // namespace nerova::api
