// The clients of the network sets and host endpoints.

#include "api/host_endpoint.h"
#include "api/network_set.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/k8s/resources/kind_clients_internal.h"
#include "lib/backend/model/resource.h"

namespace nerova::backend::k8s::resources {

namespace v3 = ::nerova::api;

// Builds the clients of both network set kinds and of host endpoints through NewKindClient, with
// no converter or validator. Global sets and host endpoints are cluster-wide; plain network sets
// are namespaced.
K8sResourceClientPtr NewGlobalNetworkSetClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::GlobalNetworkSet, v3::GlobalNetworkSetList>(
      std::move(restClient), std::move(group), {.resource = "GlobalNetworkSets", .kind = model::kKindGlobalNetworkSet});
}

// The namespaced flag is what sets this client's scope apart from the global one's; left out, it
// would default to false.
K8sResourceClientPtr NewNetworkSetClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::NetworkSet, v3::NetworkSetList>(
      std::move(restClient), std::move(group),
      {.resource = "NetworkSets", .kind = model::kKindNetworkSet, .namespaced = true});
}

// Leaves the namespaced flag at its default, so host endpoints are addressed by name alone.
K8sResourceClientPtr NewHostEndpointClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::HostEndpoint, v3::HostEndpointList>(
      std::move(restClient), std::move(group), {.resource = "HostEndpoints", .kind = model::kKindHostEndpoint});
}

}  // namespace nerova::backend::k8s::resources
