#pragma once
// api/pkg/defaults/defaults.h: what a tiered policy leaves implicit, filled in before it is
// validated and stored.
//
//   Default                  the policy types and the tier label of a NetworkPolicy,
//                            GlobalNetworkPolicy, StagedNetworkPolicy or StagedGlobalNetworkPolicy;
//                            any other kind is refused
//   DefaultPolicyTypesField  the types that follow from the rules, when none are given
//   SetTierLabel             the tier label set to the policy's tier
//
//   api::NetworkPolicy policy = ...;          // no types, tier ""
//   NEROVA_TRY(bool changed, defaults::Default(policy));
//   // policy.spec.types == {"Ingress"}, label "nerova.dev/tier" == "default", changed
//
// No state; calls on different objects may run at once.

#include "api/network_policy.h"
#include "api/rule.h"
#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/format.h"
#include "platform/k8s/meta/object_meta.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api::pkg::defaults {

namespace internal {
// "no defaulting logic for object of type *<typeName>".
Error NoDefaultingLogic(std::string_view typeName);
}  // namespace internal

/// Fills the types of a tiered policy from its rules (DefaultPolicyTypesField) and sets its
/// tier label (SetTierLabel), in place; true when either changed anything.
Result<bool> Default(NetworkPolicy& policy);
Result<bool> Default(GlobalNetworkPolicy& policy);
Result<bool> Default(StagedNetworkPolicy& policy);
Result<bool> Default(StagedGlobalNetworkPolicy& policy);

/// Any other kind (a Tier, a Profile, a StagedKubernetesNetworkPolicy): left unchanged, with
/// the error "no defaulting logic for object of type %T" naming its type ("*v3.Tier").
template <class T>
requires requires { GoTypeName(std::type_identity<T>{}); }
Result<bool> Default(T&) {
  return internal::NoDefaultingLogic(stdx::gofmt::TypeName<T>());
}

/// When types is absent or empty: ["Ingress"] without egress rules, ["Ingress", "Egress"] with
/// rules both ways, ["Egress"] with egress rules only; true when it filled them. Types that are
/// given stay, even where they disagree with the rules.
bool DefaultPolicyTypesField(const std::optional<std::vector<Rule>>& ingress,
                             const std::optional<std::vector<Rule>>& egress,
                             std::optional<std::vector<PolicyType>>& types);

/// Sets the tier label (constants::kLabelTier) to tier, or "default" when tier is empty; true
/// unless the label already held exactly that. No other label is touched.
bool SetTierLabel(platform::k8s::meta::ObjectMeta& metadata, std::string_view tier);

}  // namespace nerova::api::pkg::defaults
