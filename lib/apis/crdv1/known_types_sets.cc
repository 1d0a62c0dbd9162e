// The known types of tiers, network sets and host endpoints, with their codecs.

#include "api/host_endpoint.h"
#include "api/network_set.h"
#include "api/tier.h"
#include "lib/apis/crdv1/register_internal.h"
#include "platform/k8s/runtime/codec.h"

namespace nerova::apis::crdv1::internal {

std::span<const platform::k8s::runtime::KnownType> SetTypes() {
  namespace v3 = ::nerova::api;
  return platform::k8s::runtime::KnownTypesWithCodecsOf<v3::Tier, v3::TierList, v3::GlobalNetworkSet,
                                                        v3::GlobalNetworkSetList, v3::NetworkSet, v3::NetworkSetList,
                                                        v3::HostEndpoint, v3::HostEndpointList>();
}

}  // namespace nerova::apis::crdv1::internal
