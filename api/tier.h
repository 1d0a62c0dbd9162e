#pragma once
// api/tier.h: tiers: ordered groups of policies.
//
//   Tier, TierList
//   TierSpec, TierStatus      order and default action; the observed conditions
//   WellKnownTiers()          "kube-admin", "default" and "kube-baseline" with their order and action
//   ApplySchemaDefaults       what the definition's schema fills in
//   DefaultTierFields         what the resource client and the Kubernetes datastore fill in
//   kTierChecks               the resource definition's checks on a tier
//
//   for (const WellKnownTier& t : WellKnownTiers()) { ... t.name, t.order, t.defaultAction ... }
//
// Tiers apply in order (lower first; absent counts as infinite, equal orders by name), the
// policies of a tier in their own order; a tier's default action decides traffic that a policy
// of the tier selects but no rule of that policy matches. Each kind has the object frame of
// api/frame.h; the status is always written ({} when empty).

#include "api/crd_check.h"
#include "api/frame.h"
#include "api/network_policy.h"
#include "api/rule.h"
#include "lib/std/json/fields.h"
#include "platform/k8s/meta/condition.h"
#include "lib/std/json/codec.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {

/// The desired state of a Tier.
struct TierSpec {
  /// Position of the tier; absent counts as infinite (applied last).
  std::optional<double> order{};
  /// For traffic a policy of the tier selects but no rule matches: "Deny" (the schema default)
  /// or "Pass".
  std::optional<Action> defaultAction{};

  friend bool operator==(const TierSpec&, const TierSpec&) = default;
  NEROVA_JSON_CODEC(TierSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields(
        "TierSpec", json::Field("order", &TierSpec::order, json::kOmitEmpty, "omitempty"),
        json::Field("defaultAction", &TierSpec::defaultAction, json::kOmitEmpty, "omitempty,oneof=Deny Pass"));
  }
};

/// The observed state of a Tier.
struct TierStatus {
  /// At most one per condition type; "Ready" with status "True" means the tier works as expected.
  std::optional<std::vector<platform::k8s::meta::Condition>> conditions{};

  friend bool operator==(const TierStatus&, const TierStatus&) = default;
  NEROVA_JSON_CODEC(TierStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("TierStatus", json::Field("conditions", &TierStatus::conditions, json::kOmitEmpty));
  }
};

/// Tier: an ordered group of policies; its status is held by value, so always written ({} when
/// empty).
NEROVA_API_KIND_WITH_STATUS(Tier, TierStatus, ::nerova::stdx::json::kOmitEmpty);

inline constexpr std::string_view kKubeAdminTierName = "kube-admin";
inline constexpr std::string_view kKubeBaselineTierName = "kube-baseline";
inline constexpr double kKubeAdminTierOrder = 1000;
inline constexpr double kDefaultTierOrder = 1000000;
inline constexpr double kKubeBaselineTierOrder = 10000000;
/// The schema default of a tier's defaultAction.
inline constexpr std::string_view kDefaultTierDefaultAction = kActionDeny;

/// A tier that every datastore holds from its initialisation on, with the order and default
/// action its checks demand.
struct WellKnownTier {
  std::string_view name;
  double order;
  std::string_view defaultAction;
};

/// "kube-admin" (1000, "Pass"), "default" (1000000, "Deny"), "kube-baseline" (10000000, "Pass").
std::span<const WellKnownTier> WellKnownTiers();

/// Fills what the resource definition's schema fills in: defaultAction "Deny" when absent. A
/// present default action is left as it is.
void ApplySchemaDefaults(TierSpec& spec);

/// Fills an absent order with 1000000 and an absent default action with "Deny"; a value that
/// is set stays, and the tier's name plays no part.
void DefaultTierFields(Tier& tier);

namespace internal {

// True unless tier is named name and lacks the default action action.
bool TierActionIs(const Tier& tier, std::string_view name, std::string_view action);
// True unless tier is named name and lacks the order order.
bool TierOrderIs(const Tier& tier, std::string_view name, double order);

}  // namespace internal

/// The resource definition's checks on a whole tier.
inline constexpr CrdCheck<Tier> kTierChecks[] = {
    {"kube-admin default action Pass", FieldErrorReason::kInvalid,
     "The 'kube-admin' tier must have default action 'Pass'",
     [](const Tier& t) { return internal::TierActionIs(t, kKubeAdminTierName, kActionPass); }},
    {"kube-baseline default action Pass", FieldErrorReason::kInvalid,
     "The 'kube-baseline' tier must have default action 'Pass'",
     [](const Tier& t) { return internal::TierActionIs(t, kKubeBaselineTierName, kActionPass); }},
    {"default default action Deny", FieldErrorReason::kInvalid, "The 'default' tier must have default action 'Deny'",
     [](const Tier& t) { return internal::TierActionIs(t, kDefaultTierName, kActionDeny); }},
    {"default order 1000000", FieldErrorReason::kInvalid, "default tier order must be 1000000",
     [](const Tier& t) { return internal::TierOrderIs(t, kDefaultTierName, kDefaultTierOrder); }},
    {"kube-admin order 1000", FieldErrorReason::kInvalid, "kube-admin tier order must be 1000",
     [](const Tier& t) { return internal::TierOrderIs(t, kKubeAdminTierName, kKubeAdminTierOrder); }},
    {"kube-baseline order 10000000", FieldErrorReason::kInvalid, "kube-baseline tier order must be 10000000",
     [](const Tier& t) { return internal::TierOrderIs(t, kKubeBaselineTierName, kKubeBaselineTierOrder); }},
};

}  // namespace nerova::api
