#pragma once
// lib/backend/watchersyncer/watchersyncer.h: a syncer that follows resource types of the
// datastore through list-then-watch caches and hands their changes to one consumer.
//
//   ResourceType            one type to follow: list options, an optional update processor,
//                           whether a lasting connection failure deletes its keys, its client
//   NewMultiClient / New    a syncer over clients by ID / over one client
//   SyncerOptions           the retry timeout and the clock of a new syncer
//   ErrorSyncBackendError   what a cache reports when the datastore stays unreachable
//
//   auto syncer = watchersyncer::New(backend, {{.listInterface = model::ResourceListOptions{
//                                                   .kind = "IPPool"}}}, consumer);
//   syncer->Start();
//   ...               // consumer: wait-for-ready, resync, the pairs, in-sync, then changes
//   syncer->Stop();   // returns after the consumer was told every key it got is deleted
//
// Each type has its own cache task, which lists and then watches the type, keeps the revision
// it last reported of every key, and so sends only real changes, also after a relist. One main
// task drains the caches' shared queue (2000 results), gathers what is already waiting (up to
// 1000 results after the first) into one OnUpdates call, and reports the aggregate status:
// in-sync when every cache is, wait-for-ready when every cache is, else resync. A status
// change reaches the consumer only after every update queued before it. The consumer is called
// only from the main task, one call at a time.

#include "lib/backend/api/client.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/model/key.h"
#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nerova::backend::watchersyncer {

/// One resource type a syncer follows.
struct ResourceType {
  /// The key space to list and watch.
  model::ListInterface listInterface;
  /// Applied to every listed or watched pair; none passes pairs on unchanged.
  api::SyncerUpdateProcessorPtr updateProcessor{};
  /// When the datastore stays unreachable longer than the watch retry timeout, every cached key
  /// of this type is sent as deleted.
  bool sendDeletesOnConnFail = false;
  /// Which client serves the type.
  std::string clientID{};
};

/// How a syncer runs: `{.watchRetryTimeout = 2s, .clock = &fake}`.
struct SyncerOptions {
  /// How long the datastore may stay unreachable before the failure is reported.
  std::chrono::nanoseconds watchRetryTimeout = std::chrono::minutes(10);
  /// Every wait and time stamp of the syncer and its caches; must outlive the syncer.
  stdx::clock::Clock* clock = &stdx::clock::RealClock();
};

/// A cache's datastore connection failed for longer than the watch retry timeout. Its text is
/// that of the failure.
class ErrorSyncBackendError final : public stdx::errors::ErrorInfo {
 public:
  explicit ErrorSyncBackendError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  const Error& Err() const { return err_; }

 private:
  Error err_;
};

/// A syncer over the clients by ID; a type whose client ID has no client is skipped. The
/// consumer must stay alive as long as the syncer.
std::unique_ptr<api::Syncer> NewMultiClient(const std::map<std::string, api::ClientSharedPtr>& clients,
                                            std::vector<ResourceType> resourceTypes,
                                            std::shared_ptr<api::SyncerCallbacks> callbacks,
                                            const SyncerOptions& options = {});

/// NewMultiClient with client under the empty ID.
std::unique_ptr<api::Syncer> New(api::ClientSharedPtr client, std::vector<ResourceType> resourceTypes,
                                 std::shared_ptr<api::SyncerCallbacks> callbacks);

}  // namespace nerova::backend::watchersyncer
