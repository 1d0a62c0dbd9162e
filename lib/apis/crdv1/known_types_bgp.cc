// The BGP kinds' known types, with their codecs.

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "lib/apis/crdv1/register_internal.h"
#include "platform/k8s/runtime/codec.h"

namespace nerova::apis::crdv1::internal {

// Each kind stands beside its list kind. Find in register.cc looks types up here by name, so this
// order does not set the registration order, but removing a listed kind makes that lookup abort.
std::span<const platform::k8s::runtime::KnownType> BGPTypes() {
  namespace v3 = ::nerova::api;
  return platform::k8s::runtime::KnownTypesWithCodecsOf<v3::BGPPeer, v3::BGPPeerList, v3::BGPConfiguration,
                                                        v3::BGPConfigurationList, v3::BGPFilter, v3::BGPFilterList>();
}

}  // namespace nerova::apis::crdv1::internal
