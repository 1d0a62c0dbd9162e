#pragma once
// api/tier.h: tiers: ordered groups of policies.
//
//   Tier, TierList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

namespace nerova::api {

/// The desired state of a Tier.
struct TierSpec {
  friend bool operator==(const TierSpec&, const TierSpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("TierSpec"); }
};

/// The observed state of a Tier.
struct TierStatus {
  friend bool operator==(const TierStatus&, const TierStatus&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("TierStatus"); }
};

/// Tier: an ordered group of policies; its status is held by value, so always written ({} when
/// empty).
NEROVA_API_KIND_WITH_STATUS(Tier, TierStatus, ::nerova::stdx::json::kOmitEmpty);

}  // namespace nerova::api
