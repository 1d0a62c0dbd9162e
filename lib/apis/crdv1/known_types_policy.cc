// The namespaced policy kinds' known types, with their codecs.

#include "api/network_policy.h"
#include "lib/apis/crdv1/register_internal.h"
#include "platform/k8s/runtime/codec.h"

namespace nerova::apis::crdv1::internal {

std::span<const platform::k8s::runtime::KnownType> PolicyTypes() {
  namespace v3 = ::nerova::api;
  return platform::k8s::runtime::KnownTypesWithCodecsOf<
      v3::NetworkPolicy, v3::NetworkPolicyList, v3::StagedNetworkPolicy, v3::StagedNetworkPolicyList,
      v3::StagedKubernetesNetworkPolicy, v3::StagedKubernetesNetworkPolicyList>();
}

}  // namespace nerova::apis::crdv1::internal
