/*
 * Fills in a policy's missing types and its tier label in place and reports whether anything
 * changed. The four policy kinds share one template, which relies on their specs using the same
 * field names. A second run on the same object returns false, since both steps first test whether
 * there is anything to do.
 */
#include "api/pkg/defaults/defaults.h"

#include "api/constants/constants.h"

#include <fmt/format.h>

namespace nerova::api::pkg::defaults {

namespace {

template <class Policy>
bool DefaultPolicy(Policy& policy) {
  // Both calls finish before their results are joined; in a single || expression, filling the
  // types would skip the label.
  const bool types = DefaultPolicyTypesField(policy.spec.ingress, policy.spec.egress, policy.spec.types);
  const bool label = SetTierLabel(policy.metadata, policy.spec.tier);
  return types || label;
}

bool Empty(const std::optional<std::vector<Rule>>& rules) { return !rules || rules->empty(); }

}  // namespace

Error internal::NoDefaultingLogic(std::string_view typeName) {
  return Error::New(fmt::format("no defaulting logic for object of type *{}", typeName));
}

Result<bool> Default(NetworkPolicy& policy) { return DefaultPolicy(policy); }
Result<bool> Default(GlobalNetworkPolicy& policy) { return DefaultPolicy(policy); }
Result<bool> Default(StagedNetworkPolicy& policy) { return DefaultPolicy(policy); }
Result<bool> Default(StagedGlobalNetworkPolicy& policy) { return DefaultPolicy(policy); }

bool DefaultPolicyTypesField(const std::optional<std::vector<Rule>>& ingress,
                             const std::optional<std::vector<Rule>>& egress,
                             std::optional<std::vector<PolicyType>>& types) {
  if (types && !types->empty()) {
    return false;
  }
  // Ingress is also the fallback when neither direction has rules, so types never stays empty.
  if (Empty(egress)) {
    types = std::vector<PolicyType>{PolicyType(kPolicyTypeIngress)};
  } else if (!Empty(ingress)) {
    types = std::vector<PolicyType>{PolicyType(kPolicyTypeIngress), PolicyType(kPolicyTypeEgress)};
  } else {
    types = std::vector<PolicyType>{PolicyType(kPolicyTypeEgress)};
  }
  return true;
}

bool SetTierLabel(platform::k8s::meta::ObjectMeta& metadata, std::string_view tier) {
  const std::string_view wanted = tier.empty() ? kDefaultTierName : tier;
  // find leaves the map alone, whereas operator[] would add an empty label before the comparison.
  auto found = metadata.labels.find(constants::kLabelTier);
  if (found != metadata.labels.end() && std::string_view(found->second) == wanted) {
    return false;
  }
  metadata.labels[constants::kLabelTier] = wanted;
  return true;
}

}  // namespace nerova::api::pkg::defaults
