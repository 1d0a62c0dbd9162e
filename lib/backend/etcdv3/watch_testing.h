#pragma once
// lib/backend/etcdv3/watch_testing.h: reading a watch in the backend's tests. Test code only.

#include "lib/backend/api/watch.h"
#include "lib/std/chans/channel.h"
#include "lib/std/context/context.h"

#include <chrono>
#include <optional>

namespace nerova::backend::etcdv3::watchtesting {

/// The watch's next event, or none when wait passes first.
inline std::optional<api::WatchEvent> Next(api::WatchInterface& watch,
                                           std::chrono::nanoseconds wait = std::chrono::seconds(20)) {
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), wait);
  return watch.ResultChan().Recv(ctx);
}

/// The rest of the queue after its last event: true once it is closed.
inline bool Closes(api::WatchInterface& watch) {
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  return watch.ResultChan().RecvWithStatus(ctx).status == stdx::chans::Status::kClosed;
}

}  // namespace nerova::backend::etcdv3::watchtesting
