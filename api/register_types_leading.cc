// The first 24 entries of the known-type list, in the list's order, compiled apart from the
// other half (each entry compiles its record's object wrapper).

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/host_endpoint.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/profile.h"
#include "api/register_internal.h"
#include "api/tovak_configuration.h"
#include "platform/k8s/runtime/scheme.h"

#include <vector>

namespace nerova::api::internal {

namespace runtime = platform::k8s::runtime;

// Builds twelve pairs, each kind directly followed by its list kind, and returns them by value.
// KnownTypeList in api/register.cc starts from this vector and appends the trailing half, so a
// position here is also the position in the full list: BGPFilter, the eighth pair, lands at
// indexes 14 and 15. Adding, removing or moving a pair shifts whatever follows it, and the sizes,
// order and fixed indexes checked in api/register_test.cc must change with it. A list kind must
// stay right behind its kind, because that test walks the list two entries at a time.
std::vector<runtime::KnownType> LeadingKnownTypes() {
  return {
      runtime::KnownTypeOf<NetworkPolicy>(),
      runtime::KnownTypeOf<NetworkPolicyList>(),
      runtime::KnownTypeOf<GlobalNetworkPolicy>(),
      runtime::KnownTypeOf<GlobalNetworkPolicyList>(),
      runtime::KnownTypeOf<GlobalNetworkSet>(),
      runtime::KnownTypeOf<GlobalNetworkSetList>(),
      runtime::KnownTypeOf<HostEndpoint>(),
      runtime::KnownTypeOf<HostEndpointList>(),
      runtime::KnownTypeOf<IPPool>(),
      runtime::KnownTypeOf<IPPoolList>(),
      runtime::KnownTypeOf<IPReservation>(),
      runtime::KnownTypeOf<IPReservationList>(),
      runtime::KnownTypeOf<BGPConfiguration>(),
      runtime::KnownTypeOf<BGPConfigurationList>(),
      runtime::KnownTypeOf<BGPFilter>(),
      runtime::KnownTypeOf<BGPFilterList>(),
      runtime::KnownTypeOf<BGPPeer>(),
      runtime::KnownTypeOf<BGPPeerList>(),
      runtime::KnownTypeOf<Profile>(),
      runtime::KnownTypeOf<ProfileList>(),
      runtime::KnownTypeOf<TovakConfiguration>(),
      runtime::KnownTypeOf<TovakConfigurationList>(),
      runtime::KnownTypeOf<KubeControllersConfiguration>(),
      runtime::KnownTypeOf<KubeControllersConfigurationList>(),
  };
}

}  // namespace nerova::api::internal
