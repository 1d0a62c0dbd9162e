// tovak/calc/driver/validation_filter_v3_policy.cc: the resource validator over the policy kinds: the
// policies and staged policies, tiers and profiles.

#include "api/network_policy.h"
#include "api/profile.h"
#include "api/tier.h"
#include "tovak/calc/driver/validation_filter_internal.h"

namespace nerova::tovak::calc::internal {

void AddPolicyResourceValidators(ValidatorTable& table) {
  table.merge(ResourceTableOf<api::GlobalNetworkPolicy, api::NetworkPolicy, api::StagedGlobalNetworkPolicy,
                              api::StagedKubernetesNetworkPolicy, api::StagedNetworkPolicy, api::Profile, api::Tier>());
}

}  // namespace nerova::tovak::calc::internal
