// The clients of the policy kinds.

#include "api/network_policy.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/k8s/resources/kind_clients_internal.h"
#include "lib/backend/model/resource.h"

namespace nerova::backend::k8s::resources {

namespace v3 = ::nerova::api;

// Builds the clients of the two policy kinds through NewKindClient; they differ in scope, the
// global one being cluster-wide and the other namespaced.
K8sResourceClientPtr NewGlobalNetworkPolicyClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::GlobalNetworkPolicy, v3::GlobalNetworkPolicyList>(
      std::move(restClient), std::move(group),
      {.resource = "GlobalNetworkPolicies", .kind = model::kKindGlobalNetworkPolicy});
}

// The namespaced flag defaults to false, so it must be set here, or the client would be built as
// one for a cluster-wide kind.
K8sResourceClientPtr NewNetworkPolicyClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::NetworkPolicy, v3::NetworkPolicyList>(
      std::move(restClient), std::move(group),
      {.resource = "NetworkPolicies", .kind = model::kKindNetworkPolicy, .namespaced = true});
}

}  // namespace nerova::backend::k8s::resources
