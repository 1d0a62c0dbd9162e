#pragma once
// lib/backend/syncersv1/nodestatussyncer/nodestatussyncer.h: the node status reporter's syncer.
//
//   auto syncer = nodestatussyncer::New(backend, reporter);
//   syncer->Start();        // every NerovaNodeStatus, as stored, under its ResourceKey
//
// One watcher syncer over the backend (under the empty client ID) following the kind
// "NerovaNodeStatus" with no update processor.

#include "lib/backend/api/client.h"
#include "lib/backend/api/syncer.h"

#include <memory>

namespace nerova::backend::syncersv1::nodestatussyncer {

/// The syncer of every NerovaNodeStatus resource; callbacks must outlive it.
std::unique_ptr<api::Syncer> New(api::ClientSharedPtr client, std::shared_ptr<api::SyncerCallbacks> callbacks);

}  // namespace nerova::backend::syncersv1::nodestatussyncer
