// lib/backend/syncersv1/bgpsyncer/bgpsyncer.cc: the BGP syncer's resource types.

#include "lib/backend/syncersv1/bgpsyncer/bgpsyncer.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/syncersv1/updateprocessors/endpoints.h"

#include <string>
#include <utility>

namespace nerova::backend::syncersv1::bgpsyncer {

std::vector<watchersyncer::ResourceType> ResourceTypes(std::string_view node,
                                                       const apiconfig::NerovaAPIConfigSpec& config) {
  // Sets only the kind, so a type made here is not narrowed to the node. The name is copied
  // because the options outlive the view passed in.
  auto kind = [](std::string_view name) {
    return model::ListInterface(model::ResourceListOptions{.kind = std::string(name)});
  };
  std::vector<watchersyncer::ResourceType> types = {
      {.listInterface = kind(model::kKindIPPool), .updateProcessor = updateprocessors::NewIPPoolUpdateProcessor()},
      {.listInterface = kind(model::kKindBGPConfiguration)},
      {.listInterface = kind(apis::internalapi::kKindNode)},
      {.listInterface = kind(model::kKindBGPPeer)},
      {.listInterface = kind(model::kKindBGPFilter)},
  };
  if (!config.kubeConfig.k8sUsePodCIDR) {
    // The host option limits this list to the node's own blocks: a syncer for node1 does not
    // receive those of node10.
    types.push_back({.listInterface = model::ListInterface(model::BlockAffinityListOptions{.host = std::string(node), .affinityType = "", .ipVersion = 0})});
  }
  return types;
}

std::unique_ptr<api::Syncer> New(api::ClientSharedPtr client, std::shared_ptr<api::SyncerCallbacks> callbacks,
                                 std::string_view node, const apiconfig::NerovaAPIConfigSpec& config) {
  // Neither node nor config is kept. ResourceTypes copies the node name into the list options and
  // reads one flag, so both may go away once this call returns.
  return watchersyncer::NewMultiClient({{"", std::move(client)}}, ResourceTypes(node, config), std::move(callbacks));
}

}  // namespace nerova::backend::syncersv1::bgpsyncer
