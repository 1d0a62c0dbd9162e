// The last 24 entries of the known-type list, in the list's order, compiled apart from the
// other half (each entry compiles its record's object wrapper).

#include "api/bgp_filter.h"
#include "api/cluster_information.h"
#include "api/ipam.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/node_status.h"
#include "api/register_internal.h"
#include "api/tier.h"
#include "platform/k8s/runtime/scheme.h"

#include <vector>

namespace nerova::api::internal {

namespace runtime = platform::k8s::runtime;

// Builds the other twelve pairs, again with each list kind right behind its kind. KnownTypeList
// appends them after the 24 leading entries, so index n here becomes 24 + n in the full list:
// BGPFilter at 14 ends up at 38, and Tier at 16 ends up at 40. The BGPFilter pair repeats one from
// the leading half with the same record types, so it adds no new name to the scheme. Dropping it
// would still change the list's size and the order that the tests pin down.
std::vector<runtime::KnownType> TrailingKnownTypes() {
  return {
      runtime::KnownTypeOf<ClusterInformation>(),
      runtime::KnownTypeOf<ClusterInformationList>(),
      runtime::KnownTypeOf<NetworkSet>(),
      runtime::KnownTypeOf<NetworkSetList>(),
      runtime::KnownTypeOf<NerovaNodeStatus>(),
      runtime::KnownTypeOf<NerovaNodeStatusList>(),
      runtime::KnownTypeOf<IPAMConfiguration>(),
      runtime::KnownTypeOf<IPAMConfigurationList>(),
      runtime::KnownTypeOf<IPAMHandle>(),
      runtime::KnownTypeOf<IPAMHandleList>(),
      runtime::KnownTypeOf<IPAMBlock>(),
      runtime::KnownTypeOf<IPAMBlockList>(),
      runtime::KnownTypeOf<BlockAffinity>(),
      runtime::KnownTypeOf<BlockAffinityList>(),
      runtime::KnownTypeOf<BGPFilter>(),
      runtime::KnownTypeOf<BGPFilterList>(),
      runtime::KnownTypeOf<Tier>(),
      runtime::KnownTypeOf<TierList>(),
      runtime::KnownTypeOf<StagedGlobalNetworkPolicy>(),
      runtime::KnownTypeOf<StagedGlobalNetworkPolicyList>(),
      runtime::KnownTypeOf<StagedKubernetesNetworkPolicy>(),
      runtime::KnownTypeOf<StagedKubernetesNetworkPolicyList>(),
      runtime::KnownTypeOf<StagedNetworkPolicy>(),
      runtime::KnownTypeOf<StagedNetworkPolicyList>(),
  };
}

}  // namespace nerova::api::internal
