// lib/backend/watchersyncer/watchersyncer.cc: the syncer's main task and its shutdown.

#include "lib/backend/watchersyncer/watchersyncer.h"

#include "lib/backend/watchersyncer/watchercache_internal.h"
#include "lib/errors/errors.h"
#include "lib/std/sync/wait_group.h"
#include "platform/log/log.h"

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace nerova::backend::watchersyncer {
namespace {

namespace log = platform::log;
using api::SyncStatus;
using api::Update;
using internal::ResultWithID;

// The most results taken, after the first, into one batch.
constexpr int kMaxBatchResults = 1000;

// Runs one thread for each cache and a main thread that merges their results into callbacks.
// Caches put statuses, updates and errors into the shared results_ channel; the main thread groups
// updates into batches and folds the statuses into one. The callbacks are called on that main
// thread alone, so receivers see one call at a time. Caches are added first, then comes Start,
// then Stop, which lets the caches send their last deletions before the channel closes.
class WatcherSyncer final : public api::Syncer {
 public:
  WatcherSyncer(std::shared_ptr<api::SyncerCallbacks> callbacks, SyncerOptions options)
      : callbacks_(std::move(callbacks)), options_(options) {}

  // Destroying a std::thread that is still joinable ends the process, so a running syncer is
  // stopped first.
  ~WatcherSyncer() override {
    if (started_ && !stopped_) {
      Stop();
    }
  }

  // The cache's ID is its index in cacheStatuses_, so both vectors must grow together; the first
  // cache gets 0. Call it before Start, which takes the number of caches to wait for. The cache
  // keeps a reference to the clock, which must outlive it.
  void AddCache(api::ClientSharedPtr client, const ResourceType& type) {
    cacheStatuses_.push_back(SyncStatus::kWaitForReady);
    caches_.push_back(std::make_unique<internal::WatcherCache>(std::move(client), type, results_,
                                                               options_.watchRetryTimeout,
                                                               static_cast<int>(caches_.size()), *options_.clock));
  }

  void Start() override {
    log::Info("Start called");
    auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
    cancel_ = cancel;
    started_ = true;
    wgws_.Add(1);
    // Counted before any task exists, so a Stop right after Start still waits for caches that the
    // main task has yet to launch.
    wgwc_.Add(static_cast<int64_t>(caches_.size()));
    // Copies ctx into the task, because the local one ends when Start returns.
    mainTask_ = std::thread([this, ctx = ctx] { Run(ctx); });
  }

  // The order matters: cancelling makes the caches send their final deletions, which the main task
  // must still be reading; only when all caches are done is the channel closed, and that ends the
  // main task. Must not be called from a callback, since those run on the very task it waits for.
  // Start must have run, as it sets cancel_.
  void Stop() override {
    stopped_ = true;
    cancel_();
    log::Debug("Waiting for watcher caches to stop");
    wgwc_.Wait();
    log::Debug("Watcher caches have stopped");
    results_.Close();
    wgws_.Wait();
    if (mainTask_.joinable()) {
      mainTask_.join();
    }
    for (std::thread& task : cacheTasks_) {
      task.join();
    }
    cacheTasks_.clear();
  }

 private:
  void Run(const Context& ctx) {
    log::Debug("Sending initial status event and starting watchers");
    // Sent directly, because Process reports only changes and status_ already begins at this
    // value.
    SendStatusUpdate(SyncStatus::kWaitForReady);
    for (auto& cache : caches_) {
      cacheTasks_.emplace_back([this, ctx, cache = cache.get()] {
        cache->Run(ctx);
        log::Debug("Watcher cache run completed");
        wgwc_.Done();
      });
    }
    log::Info("Starting main event processing loop");
    // Takes no ctx on purpose of the shutdown order: cancelling does not end the loop, only
    // closing the channel does, so deletions sent after the cancel are still delivered.
    while (std::optional<ResultWithID> first = results_.Recv()) {
      std::vector<Update> batch;
      Process(std::move(*first), batch);
      // Takes what is already queued without waiting for more. The limit counts results, not
      // updates: one result may hold a whole resync's deletions, so a batch can be larger than
      // 1001 entries.
      for (int i = 0; i < kMaxBatchResults; ++i) {
        std::optional<ResultWithID> more = results_.TryRecv();
        if (!more) {
          break;
        }
        Process(std::move(*more), batch);
      }
      SendBatch(batch);
    }
    log::Debug("Watcher syncer run completed");
    wgws_.Done();
  }

  void Process(ResultWithID result, std::vector<Update>& batch) {
    if (auto* status = std::get_if<SyncStatus>(&result.value)) {
      if (log::IsLevelEnabled(log::Level::kDebug)) {
        log::WithFields({{"cacheID", result.cacheID}, {"status", api::ToString(*status)}})
            .Debug("Received status event from watcher cache");
      }
      cacheStatuses_[result.cacheID] = *status;
      SyncStatus aggregate = Aggregate();
      if (aggregate != status_) {
        // Updates queued ahead of the status go out first, so in-sync is never announced before
        // the data it covers.
        SendBatch(batch);
        SendStatusUpdate(aggregate);
      }
    } else if (auto* updates = std::get_if<std::vector<Update>>(&result.value)) {
      if (batch.empty()) {
        // Takes over the first list whole instead of moving its elements one at a time.
        batch = std::move(*updates);
      } else {
        batch.insert(batch.end(), std::make_move_iterator(updates->begin()), std::make_move_iterator(updates->end()));
      }
    } else if (auto* err = std::get_if<Error>(&result.value)) {
      // Flushes for the same reason as before a status: the receiver hears of the error after the
      // updates that came ahead of it.
      SendBatch(batch);
      log::WithField("error", *err).Debug("Error received in main syncer event processing loop");
      const auto& info = err->Info();
      if (const auto* parse = dynamic_cast<const errors::ErrorParsingDatastoreEntry*>(&info)) {
        // A null result means that the receiver does not take this kind of callback, and the error
        // ends with the log line above.
        if (api::SyncerParseFailCallbacks* parseFail = callbacks_->AsParseFailCallbacks()) {
          log::Debug("syncer receiver can receive parse failed callbacks");
          parseFail->ParseFailed(parse->RawKey(), parse->RawValue());
        }
      } else if (const auto* failed = dynamic_cast<const ErrorSyncBackendError*>(&info)) {
        if (api::SyncFailCallbacks* syncFail = callbacks_->AsSyncFailCallbacks()) {
          log::Debug("syncer receiver can receive sync failed callbacks");
          syncFail->SyncFailed(failed->Err());
        }
      }
    }
  }

  // In-sync needs every cache in sync and wait-for-ready needs every cache waiting; any mix is
  // resync. One cache in sync and one still waiting therefore gives resync.
  SyncStatus Aggregate() const {
    bool allInSync = true;
    bool allWaiting = true;
    for (SyncStatus s : cacheStatuses_) {
      allInSync = allInSync && s == SyncStatus::kInSync;
      allWaiting = allWaiting && s == SyncStatus::kWaitForReady;
    }
    if (allInSync) {
      return SyncStatus::kInSync;
    }
    return allWaiting ? SyncStatus::kWaitForReady : SyncStatus::kResync;
  }

  // Hands the batch over when it holds anything; the caller's list starts empty again.
  void SendBatch(std::vector<Update>& batch) {
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::WithField("NumUpdates", batch.size()).Debug("Sending syncer updates (if any to send)");
    }
    if (!batch.empty()) {
      callbacks_->OnUpdates(std::exchange(batch, {}));
    }
  }

  void SendStatusUpdate(SyncStatus status) {
    log::WithFields({{"from", api::ToString(status_)}, {"to", api::ToString(status)}})
        .Info("watchersyncer transition");
    callbacks_->OnStatusUpdated(status);
    status_ = status;
  }

  std::shared_ptr<api::SyncerCallbacks> callbacks_;
  SyncerOptions options_;
  SyncStatus status_ = SyncStatus::kWaitForReady;
  std::vector<std::unique_ptr<internal::WatcherCache>> caches_;
  internal::Results results_ = internal::Results::Make(internal::kResultsCapacity);
  // Indexed by cache ID. Filled before Start and from then on touched only by the main task, so it
  // needs no lock.
  std::vector<SyncStatus> cacheStatuses_;
  stdx::sync::WaitGroup wgwc_;
  stdx::sync::WaitGroup wgws_;
  CancelFunc cancel_;
  std::thread mainTask_;
  // Started by the main task; joined by Stop once the main task has ended.
  std::vector<std::thread> cacheTasks_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<api::Syncer> NewMultiClient(const std::map<std::string, api::ClientSharedPtr>& clients,
                                            std::vector<ResourceType> resourceTypes,
                                            std::shared_ptr<api::SyncerCallbacks> callbacks,
                                            const SyncerOptions& options) {
  auto syncer = std::make_unique<WatcherSyncer>(std::move(callbacks), options);
  for (const ResourceType& type : resourceTypes) {
    auto client = clients.find(type.clientID);
    // A type without a matching client is left out entirely and takes no ID: of three types whose
    // second has no client, the others get 0 and 1. The combined status does not wait for it.
    if (client == clients.end()) {
      log::WithFields({{"ClientID", type.clientID}, {"ListInterface", type.listInterface.String()}})
          .Debug("Skipping syncer resource because no client has been specified that matches the associated clientID");
      continue;
    }
    syncer->AddCache(client->second, type);
  }
  return syncer;
}

// Registers the client under a single ID, so types that name a different clientID are skipped.
std::unique_ptr<api::Syncer> New(api::ClientSharedPtr client, std::vector<ResourceType> resourceTypes,
                                 std::shared_ptr<api::SyncerCallbacks> callbacks) {
  return NewMultiClient({{"", std::move(client)}}, std::move(resourceTypes), std::move(callbacks));
}

}  // namespace nerova::backend::watchersyncer
