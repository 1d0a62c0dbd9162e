/*
 * Supplies the well-known tiers, fills absent tier fields and answers the questions the tier
 * checks ask. A check applies only to the tier it names, and there an absent field fails, so
 * fields must be filled before the checks run.
 */
#include "api/tier.h"
#include "lib/std/json/json.h"

#include <array>

namespace nerova::api {

std::span<const WellKnownTier> WellKnownTiers() {
  static constexpr std::array<WellKnownTier, 3> kTiers = {{
      {kKubeAdminTierName, kKubeAdminTierOrder, kActionPass},
      {kDefaultTierName, kDefaultTierOrder, kActionDeny},
      {kKubeBaselineTierName, kKubeBaselineTierOrder, kActionPass},
  }};
  // The array is static, so the returned span stays valid after the call.
  return kTiers;
}

void ApplySchemaDefaults(TierSpec& spec) {
  if (!spec.defaultAction) {
    spec.defaultAction = Action(kDefaultTierDefaultAction);
  }
}

void DefaultTierFields(Tier& tier) {
  if (!tier.spec.order) {
    // The name is not consulted: a "kube-admin" tier without an order gets 1000000 here, and its
    // check demands 1000.
    tier.spec.order = kDefaultTierOrder;
  }
  if (!tier.spec.defaultAction) {
    tier.spec.defaultAction = Action(kActionDeny);
  }
}

namespace internal {

bool TierActionIs(const Tier& tier, std::string_view name, std::string_view action) {
  if (tier.metadata.name != name) {
    return true;
  }
  return tier.spec.defaultAction && *tier.spec.defaultAction == action;
}

bool TierOrderIs(const Tier& tier, std::string_view name, double order) {
  if (tier.metadata.name != name) {
    return true;
  }
  // Exact comparison holds because doubles represent whole numbers of this size exactly.
  return tier.spec.order && *tier.spec.order == order;
}

}  // namespace internal
}  // namespace nerova::api

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::TierSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::TierStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::api::Tier);
NEROVA_JSON_CODEC_DEFINE(nerova::api::TierList);
