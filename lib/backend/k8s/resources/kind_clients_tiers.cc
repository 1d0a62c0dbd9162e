// The clients of the staged policy kinds and of tiers, and the tiers' version converter.

#include "api/network_policy.h"
#include "api/tier.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/k8s/resources/kind_clients_internal.h"
#include "lib/backend/model/resource.h"

#include <memory>
#include <string>
#include <utility>

namespace nerova::backend::k8s::resources {

namespace v3 = ::nerova::api;

// Leaves namespaced at its default, where the two staged kinds after it set it to true. The record
// and list types are template arguments while the resource name and kind are plain data, so a
// constructor copied for a new kind needs all four changed together.
K8sResourceClientPtr NewStagedGlobalNetworkPolicyClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::StagedGlobalNetworkPolicy, v3::StagedGlobalNetworkPolicyList>(
      std::move(restClient), std::move(group),
      {.resource = "StagedGlobalNetworkPolicies", .kind = model::kKindStagedGlobalNetworkPolicy});
}

K8sResourceClientPtr NewStagedNetworkPolicyClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::StagedNetworkPolicy, v3::StagedNetworkPolicyList>(
      std::move(restClient), std::move(group),
      {.resource = "StagedNetworkPolicies", .kind = model::kKindStagedNetworkPolicy, .namespaced = true});
}

K8sResourceClientPtr NewStagedKubernetesNetworkPolicyClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::StagedKubernetesNetworkPolicy, v3::StagedKubernetesNetworkPolicyList>(
      std::move(restClient), std::move(group),
      {.resource = "StagedKubernetesNetworkPolicies",
       .kind = model::kKindStagedKubernetesNetworkPolicy,
       .namespaced = true});
}

// Of the constructors here only this one sets a versionConverter, the TierDefaulter whose
// conversion follows.
K8sResourceClientPtr NewTierClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::Tier, v3::TierList>(
      std::move(restClient), std::move(group),
      {.resource = "Tiers", .kind = model::kKindTier, .versionConverter = std::make_shared<TierDefaulter>()});
}

// Fills in a tier's defaults on the record that resource already points to. The pointer is
// dereferenced before the type check, so it must not be null.
Result<ResourcePtr> TierDefaulter::ConvertFromK8s(ResourcePtr resource) const {
  v3::Tier* tier = platform::k8s::runtime::RecordOf<v3::Tier>(*resource);
  if (tier == nullptr) {
    return Error::New("invalid type conversion");
  }
  // Writes through the pointer into the held record, so returning resource hands back the
  // defaulted tier without a copy.
  v3::DefaultTierFields(*tier);
  return resource;
}

}  // namespace nerova::backend::k8s::resources
