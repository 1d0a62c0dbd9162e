#pragma once
// lib/backend/watchersyncer/watchercache_internal.h: the per-type cache task of the syncer and
// the results it queues.

#include "lib/backend/api/client.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/watchersyncer/watchersyncer.h"
#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "platform/log/log.h"

#include <absl/container/flat_hash_map.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nerova::backend::watchersyncer::internal {

/// One result a cache reports: a status, updates, or an error (a processor's or an
/// ErrorSyncBackendError).
struct ResultWithID {
  int cacheID = 0;
  std::variant<std::monostate, api::SyncStatus, std::vector<api::Update>, Error> value{};
};
using Results = stdx::chans::Channel<ResultWithID>;

inline constexpr size_t kResultsCapacity = 2000;

/// Whether err is the API's refusal of a revision newer than it has: a status with the cause
/// "ResourceVersionTooLarge", or a timeout status whose cause or message says "Too large
/// resource version".
bool IsTooLargeResourceVersion(const Error& err);

/// Lists and then watches one resource type, reporting changes into the shared results.
class WatcherCache {
 public:
  WatcherCache(api::ClientSharedPtr client, ResourceType resourceType, Results results,
               std::chrono::nanoseconds watchRetryTimeout, int cacheID, stdx::clock::Clock& clock);

  /// The task body: runs until ctx ends, then reports every key it holds as deleted.
  void Run(const Context& ctx);

 private:
  // The revision last sent of each key.
  using Entries = absl::flat_hash_map<model::Key, std::string>;

  void ResyncAndCreateWatcher(const Context& ctx);
  void ReadWatch(const Context& ctx);
  void StopWatch();
  void HandleWatchListEvent(const model::KVPair& kv);
  void HandleConvertedEvent(const model::KVPair& kv);
  void MarkAsReprocessed(const model::Key& key);
  void AdvanceWatchRevision(const std::string& revision);
  void FinishResync();
  void SendDeletesForAll();
  void SendStatus(api::SyncStatus status);
  void SendUpdates(std::vector<api::Update> updates);
  void SendError(Error err);
  void ClearPolling() { listTriggeredPolling_ = watchTriggeredPolling_ = false; }
  bool ConnectionTimedOut() const;

  platform::log::Entry logger_;
  api::ClientSharedPtr client_;
  api::WatchPtr watch_;
  Entries resources_;
  std::optional<Entries> oldResources_;
  Results results_;
  int cacheID_;
  ResourceType resourceType_;
  std::string currentWatchRevision_ = "0";
  int errorCountAtCurrentRev_ = 0;
  stdx::clock::MonoTime resyncBlockedUntil_;
  std::optional<stdx::clock::MonoTime> lastSuccessfulConnTime_;
  std::chrono::nanoseconds watchRetryTimeout_;
  api::SyncStatus status_ = api::SyncStatus::kWaitForReady;
  bool crdInstalled_ = true;
  bool listTriggeredPolling_ = false;
  bool watchTriggeredPolling_ = false;
  bool connected_ = false;
  stdx::clock::Clock& clock_;
};

}  // namespace nerova::backend::watchersyncer::internal
