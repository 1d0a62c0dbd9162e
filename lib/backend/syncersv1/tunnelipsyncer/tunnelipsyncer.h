#pragma once
// lib/backend/syncersv1/tunnelipsyncer/tunnelipsyncer.h: the tunnel address allocator's syncer.
//
//   auto syncer = tunnelipsyncer::New(backend, reconciler, "node-1");
//   syncer->Start();   // IP pools as v1 IPPoolKey pairs, and node-1's Node resource as stored
//
// One watcher syncer over the backend (under the empty client ID) following every IP pool,
// through the conflict-resolving pool processor, and this node only, with no processor.

#include "lib/backend/api/client.h"
#include "lib/backend/api/syncer.h"

#include <memory>
#include <string_view>

namespace nerova::backend::syncersv1::tunnelipsyncer {

/// The syncer of the IP pools and of node; callbacks must outlive it.
std::unique_ptr<api::Syncer> New(api::ClientSharedPtr client, std::shared_ptr<api::SyncerCallbacks> callbacks,
                                 std::string_view node);

}  // namespace nerova::backend::syncersv1::tunnelipsyncer
