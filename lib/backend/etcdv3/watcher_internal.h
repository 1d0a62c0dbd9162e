#pragma once
// lib/backend/etcdv3/watcher_internal.h: the task behind a watch of the etcd v3 backend.
//
// Included only by lib/backend/etcdv3/*.cc and the folder's tests.

#include "lib/backend/api/client.h"
#include "lib/backend/api/watch.h"
#include "lib/backend/model/key.h"
#include "lib/std/context/context.h"
#include "platform/etcd/client.h"

#include <cstddef>
#include <cstdint>

namespace nerova::backend::etcdv3::internal {

/// The events a watch runs ahead of its consumer.
inline constexpr size_t kWatchQueueSize = 100;

/// Starts the task of a watch of list that follows the changes after initialRev, or with
/// initialRev 0 lists first through backend and follows the changes after the listing.
/// initialRev must be below the largest revision. backend and etcd must outlive the watch.
api::WatchPtr StartWatcher(const Context& ctx, api::Client& backend, platform::etcd::Client& etcd,
                           model::ListInterface list, int64_t initialRev);

}  // namespace nerova::backend::etcdv3::internal
