// lib/backend/syncersv1/tovaksyncer/tovaksyncer.cc: the agent syncer's resource list.

#include "lib/backend/syncersv1/tovaksyncer/tovaksyncer.h"

#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/syncersv1/updateprocessors/configuration.h"
#include "lib/backend/syncersv1/updateprocessors/endpoints.h"
#include "lib/backend/syncersv1/updateprocessors/nodes.h"
#include "lib/backend/syncersv1/updateprocessors/policies.h"

#include <string>
#include <utility>

namespace nerova::backend::syncersv1::tovaksyncer {

namespace up = updateprocessors;

// Builds the list in a fixed order that the tests compare entry by entry: the two configuration
// kinds, the kinds common to both datastores, the Kubernetes kinds, then the blocks. The own
// variant gets 18 entries on etcd with pod CIDRs, and 23 on Kubernetes without them (18 + 4 + 1).
std::vector<watchersyncer::ResourceType> ResourceTypes(const apiconfig::NerovaAPIConfigSpec& config,
                                                       bool isOwnVariant) {
  // Leaving out the processor means the kind's pairs pass through unconverted.
  auto kind = [](std::string_view name, api::SyncerUpdateProcessorPtr processor = nullptr) {
    return watchersyncer::ResourceType{.listInterface = model::ResourceListOptions{.kind = std::string(name)},
                                       .updateProcessor = std::move(processor)};
  };
  std::vector<watchersyncer::ResourceType> types = {
      kind(model::kKindClusterInformation, up::NewClusterInfoUpdateProcessor()),
      kind(model::kKindTovakConfiguration, up::NewTovakConfigUpdateProcessor()),
  };
  // Returns before the datastore and pod CIDR settings are looked at, so they cannot add entries
  // for another variant.
  if (!isOwnVariant) {
    return types;
  }
  // Used twice: the node processor is told of it, and it decides below whether the blocks are
  // followed.
  const bool usePodCIDR = config.kubeConfig.k8sUsePodCIDR;
  // Spelled out as a vector so that its elements can be moved from; a bare braced list would have
  // const elements and force copies. The temporary lives until the loop ends.
  for (watchersyncer::ResourceType& type : std::vector<watchersyncer::ResourceType>{
           kind(model::kKindGlobalNetworkPolicy, up::NewGlobalNetworkPolicyUpdateProcessor()),
           kind(model::kKindStagedGlobalNetworkPolicy, up::NewStagedGlobalNetworkPolicyUpdateProcessor()),
           kind(model::kKindGlobalNetworkSet, up::NewGlobalNetworkSetUpdateProcessor()),
           kind(model::kKindIPPool, up::NewIPPoolUpdateProcessor()),
           kind(apis::internalapi::kKindNode, up::NewTovakNodeUpdateProcessor(usePodCIDR)),
           kind(model::kKindProfile, up::NewProfileUpdateProcessor()),
           kind(apis::internalapi::kKindWorkloadEndpoint, up::NewWorkloadEndpointUpdateProcessor()),
           kind(model::kKindNetworkPolicy, up::NewNetworkPolicyUpdateProcessor()),
           kind(model::kKindStagedNetworkPolicy, up::NewStagedNetworkPolicyUpdateProcessor()),
           kind(model::kKindStagedKubernetesNetworkPolicy, up::NewStagedKubernetesNetworkPolicyUpdateProcessor()),
           kind(model::kKindNetworkSet, up::NewNetworkSetUpdateProcessor()),
           kind(model::kKindTier, up::NewTierUpdateProcessor()),
           kind(model::kKindHostEndpoint, up::NewHostEndpointUpdateProcessor()),
           kind(model::kKindBGPConfiguration),
           kind(model::kKindBGPPeer),
           kind(apis::internalapi::kKindLiveMigration),
       }) {
    types.push_back(std::move(type));
  }
  if (config.datastoreType == apiconfig::kKubernetes) {
    types.push_back(kind(model::kKindKubernetesNetworkPolicy, up::NewKubernetesNetworkPolicyUpdateProcessor()));
    types.push_back(
        kind(model::kKindKubernetesClusterNetworkPolicy, up::NewKubernetesClusterNetworkPolicyUpdateProcessor()));
    types.push_back(kind(model::kKindKubernetesEndpointSlice));
    types.push_back(kind(model::kKindKubernetesService));
  }
  if (!usePodCIDR) {
    // Blocks have list options of their own, so the kind helper does not fit. An ipVersion of 0
    // does not narrow the list to one IP version.
    types.push_back({.listInterface = model::BlockListOptions{.ipVersion = 0}});
  }
  return types;
}

std::unique_ptr<api::Syncer> New(api::ClientSharedPtr client, const apiconfig::NerovaAPIConfigSpec& config,
                                 std::shared_ptr<api::SyncerCallbacks> callbacks, bool isOwnVariant) {
  // The list is worked out during this call, so config need not outlive it.
  return watchersyncer::NewMultiClient({{"", std::move(client)}}, ResourceTypes(config, isOwnVariant),
                                       std::move(callbacks));
}

}  // namespace nerova::backend::syncersv1::tovaksyncer
