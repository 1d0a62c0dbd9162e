// The clients of the BGP kinds.

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/k8s/resources/kind_clients_internal.h"
#include "lib/backend/model/resource.h"

namespace nerova::backend::k8s::resources {

namespace v3 = ::nerova::api;

// Builds the clients of three BGP kinds, each by passing its record type, list type and names to
// NewKindClient. None sets a converter, a validator or the namespaced flag, so all three are
// cluster-wide and their settings add no conversion or check.
K8sResourceClientPtr NewBGPConfigClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::BGPConfiguration, v3::BGPConfigurationList>(
      std::move(restClient), std::move(group), {.resource = "BGPConfigurations", .kind = model::kKindBGPConfiguration});
}

// The compiler does not check the two names against the record types, so they must be kept in step
// by hand.
K8sResourceClientPtr NewBGPFilterClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::BGPFilter, v3::BGPFilterList>(
      std::move(restClient), std::move(group), {.resource = "BGPFilters", .kind = model::kKindBGPFilter});
}

K8sResourceClientPtr NewBGPPeerClient(RestClientPtr restClient, BackingAPIGroup group) {
  return internal::NewKindClient<v3::BGPPeer, v3::BGPPeerList>(
      std::move(restClient), std::move(group), {.resource = "BGPPeers", .kind = model::kKindBGPPeer});
}

}  // namespace nerova::backend::k8s::resources
