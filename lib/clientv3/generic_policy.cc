// The policy and tier clients: validation and the common path.

#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "api/network_policy.h"
#include "api/tier.h"

namespace nerova::clientv3 {

// Defines the policy and tier makers, each giving a plain GenericClient with no rules of its
// kind's own: creates and updates are validated before the shared resources path, while reads,
// deletes and a tier's status write go straight there.
NEROVA_CLIENTV3_GENERIC_FACTORY(api::GlobalNetworkPolicy, GlobalNetworkPolicyInterface)
NEROVA_CLIENTV3_GENERIC_FACTORY(api::NetworkPolicy, NetworkPolicyInterface)
NEROVA_CLIENTV3_GENERIC_FACTORY(api::StagedGlobalNetworkPolicy, StagedGlobalNetworkPolicyInterface)
NEROVA_CLIENTV3_GENERIC_FACTORY(api::StagedKubernetesNetworkPolicy, StagedKubernetesNetworkPolicyInterface)
NEROVA_CLIENTV3_GENERIC_FACTORY(api::StagedNetworkPolicy, StagedNetworkPolicyInterface)
NEROVA_CLIENTV3_GENERIC_FACTORY(api::Tier, TierInterface)

}  // namespace nerova::clientv3
