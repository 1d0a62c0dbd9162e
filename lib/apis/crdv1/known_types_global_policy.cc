// The global policy kinds' known types, with their codecs.

#include "api/network_policy.h"
#include "lib/apis/crdv1/register_internal.h"
#include "platform/k8s/runtime/codec.h"

namespace nerova::apis::crdv1::internal {

// Holds the staged and the plain global kinds; the namespaced ones are in PolicyTypes. The list
// kinds must be named too, since register.cc looks up each kind's name with "List" added.
std::span<const platform::k8s::runtime::KnownType> GlobalPolicyTypes() {
  namespace v3 = ::nerova::api;
  return platform::k8s::runtime::KnownTypesWithCodecsOf<v3::GlobalNetworkPolicy, v3::GlobalNetworkPolicyList,
                                                        v3::StagedGlobalNetworkPolicy,
                                                        v3::StagedGlobalNetworkPolicyList>();
}

}  // namespace nerova::apis::crdv1::internal
