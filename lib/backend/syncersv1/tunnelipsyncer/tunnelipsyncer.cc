/*
 * Describes two watches, the IP pools with a processor that converts them and one named Node with
 * none, then hands both to a single multi-client watcher syncer that reports to the given
 * callbacks.
 */
#include "lib/backend/syncersv1/tunnelipsyncer/tunnelipsyncer.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/syncersv1/updateprocessors/endpoints.h"
#include "lib/backend/watchersyncer/watchersyncer.h"

#include <string>
#include <utility>
#include <vector>

namespace nerova::backend::syncersv1::tunnelipsyncer {

std::unique_ptr<api::Syncer> New(api::ClientSharedPtr client, std::shared_ptr<api::SyncerCallbacks> callbacks,
                                 std::string_view node) {
  // The Node entry also sets a name, which narrows its list to one object; the pool entry sets
  // only a kind.
  std::vector<watchersyncer::ResourceType> types = {
      {.listInterface = model::ListInterface(model::ResourceListOptions{.kind = std::string(model::kKindIPPool)}),
       .updateProcessor = updateprocessors::NewIPPoolUpdateProcessor()},
      {.listInterface = model::ListInterface(model::ResourceListOptions{
           .name = std::string(node), .kind = std::string(apis::internalapi::kKindNode)})},
  };
  return watchersyncer::NewMultiClient({{"", std::move(client)}}, std::move(types), std::move(callbacks));
}

}  // namespace nerova::backend::syncersv1::tunnelipsyncer
