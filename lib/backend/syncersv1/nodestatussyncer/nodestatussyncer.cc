/*
 * Sets up a watcher syncer that lists a single resource kind, leaving the update processor unset
 * so that entries reach the callbacks as stored; the caller still has to start what it gets back.
 */
#include "lib/backend/syncersv1/nodestatussyncer/nodestatussyncer.h"

#include "lib/backend/model/resource.h"
#include "lib/backend/watchersyncer/watchersyncer.h"

namespace nerova::backend::syncersv1::nodestatussyncer {

std::unique_ptr<api::Syncer> New(api::ClientSharedPtr client, std::shared_ptr<api::SyncerCallbacks> callbacks) {
  std::vector<watchersyncer::ResourceType> types = {
      {.listInterface =
           model::ListInterface(model::ResourceListOptions{.kind = std::string(model::kKindNerovaNodeStatus)})},
  };
  return watchersyncer::NewMultiClient({{"", std::move(client)}}, std::move(types), std::move(callbacks));
}

}  // namespace nerova::backend::syncersv1::nodestatussyncer
