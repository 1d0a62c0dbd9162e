// lib/backend/watchersyncer/watchercache.cc: one resource type's list-then-watch loop.
//
// The cache keeps, for every key it has reported and not since deleted, the revision it last
// sent, so a pair seen again at the same revision is swallowed and a relist sends only what
// changed, then deletions of what vanished, then in-sync.
//
// Waits: at least 500 ms between resync passes; 1 s after a failed list; 5 s between passes
// while polling (a list that gave nothing at revision "0", or a type that cannot be watched);
// 30 minutes after a list that says the type's API is not installed. Failures are retried
// without back-off. Five watch failures without progress (an event, a bookmark or a list
// resets the count) make the next pass relist. Every wait is on the injected clock.

#include "lib/backend/watchersyncer/watchercache_internal.h"

#include "lib/errors/errors.h"
#include "lib/std/errors/errno_error.h"
#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/format.h"
#include "platform/k8s/client/status_error.h"

#include <absl/strings/numbers.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace nerova::backend::watchersyncer::internal {
namespace {

namespace k8s = platform::k8s::client;
namespace log = platform::log;
using namespace std::chrono_literals;
using api::SyncStatus;
using api::Update;
using api::UpdateType;

// These waits measure from the moment each is applied, because every use sets resyncBlockedUntil_
// to the current time plus one of them; a later, longer wait in the same pass simply overwrites
// the 500 ms set at its start.
constexpr auto kMinResyncInterval = 500ms;
constexpr auto kListRetryInterval = 1s;
constexpr auto kWatchPollInterval = 5s;
constexpr auto kMissingAPIRetryInterval = 1800s;
constexpr int kMaxErrorsPerRevision = 5;

// The list root as logs show it: long roots cut in the middle.
std::string Abbreviated(std::string root) {
  constexpr size_t kMax = 60;
  if (root.size() <= kMax) {
    return root;
  }
  // Keeps 28 characters from the front and 29 from the back, which with the three dots makes
  // exactly kMax. A root of 61 characters thus loses 4 from its middle. The early return above
  // guarantees that the subtraction from size() cannot wrap.
  return root.substr(0, kMax / 2 - 2) + "..." + root.substr(root.size() - (kMax / 2 - 1));
}

// The first system error code along err's chain, depth first; 0 when there is none.
int FirstErrno(const Error& err) {
  if (const auto* sys = dynamic_cast<const stdx::errors::ErrnoError*>(&err.Info())) {
    return sys->Errno();
  }
  for (const Error& cause : err.Unwrap()) {
    // A result of 0 from one cause means nothing was found there, so the search goes on to the
    // next sibling.
    if (int code = FirstErrno(cause); code != 0) {
      return code;
    }
  }
  return 0;
}

// The update carries the key alone; value and revision stay at their defaults.
Update DeletionOf(const model::Key& key) {
  Update u;
  u.key = key;
  u.updateType = UpdateType::kDeleted;
  return u;
}

}  // namespace

// Looks for the typed cause first, which is enough on any status. The message text is looked at
// only on a timeout status, first in the causes, where it must match exactly, then anywhere in the
// status message. An error without an API status gives false.
bool IsTooLargeResourceVersion(const Error& err) {
  const platform::k8s::meta::Status* status = k8s::StatusOf(err);
  if (status == nullptr) {
    return false;
  }
  constexpr std::string_view kCause = "ResourceVersionTooLarge";
  constexpr std::string_view kMessage = "Too large resource version";
  if (status->details) {
    for (const auto& cause : status->details->causes) {
      if (cause.type == kCause) {
        return true;
      }
    }
  }
  if (!k8s::IsTimeout(err)) {
    return false;
  }
  if (status->details) {
    for (const auto& cause : status->details->causes) {
      if (cause.message == kMessage) {
        return true;
      }
    }
  }
  return status->message.find(kMessage) != std::string::npos;
}

// Members are initialized in declaration order: logger_ comes first, so it reads the list root
// before resourceType is moved from, and clock_ comes last, so resyncBlockedUntil_ has to use the
// clock parameter. Blocking until the present moment lets the first pass start without a wait.
WatcherCache::WatcherCache(api::ClientSharedPtr client, ResourceType resourceType, Results results,
                           std::chrono::nanoseconds watchRetryTimeout, int cacheID, stdx::clock::Clock& clock)
    : logger_(log::WithFields({{"ListRoot", Abbreviated(resourceType.listInterface.DefaultPathRoot())},
                               {"cacheID", cacheID}})),
      client_(std::move(client)),
      results_(std::move(results)),
      cacheID_(cacheID),
      resourceType_(std::move(resourceType)),
      resyncBlockedUntil_(clock.Monotonic()),
      watchRetryTimeout_(watchRetryTimeout),
      clock_(clock) {}

// Alternates between getting a watch and reading it until ctx ends. The two halves talk through
// currentWatchRevision_: "0" makes the next round list again, while another value lets it resume
// watching from there. The closing deletions are sent after ctx has ended, so the results channel
// must still be open and read at that point.
void WatcherCache::Run(const Context& ctx) {
  logger_.Debug("Watcher cache starting...");
  while (!ctx.Done()) {
    ResyncAndCreateWatcher(ctx);
    // ResyncAndCreateWatcher leaves watch_ unset only when ctx has ended, and ReadWatch
    // dereferences watch_ without a check.
    if (!ctx.Done()) {
      ReadWatch(ctx);
    }
    StopWatch();
  }
  SendDeletesForAll();
}

void WatcherCache::StopWatch() {
  if (watch_) {
    logger_.Debug("Stopping previous watcher");
    watch_->Stop();
    watch_.reset();
  }
}

// Before the first successful contact there is no time to measure from, so the answer is true and
// the very first failed list is reported at once. Later, the elapsed time must exceed the timeout,
// not just equal it.
bool WatcherCache::ConnectionTimedOut() const {
  return !lastSuccessfulConnTime_ || clock_.Monotonic() - *lastSuccessfulConnTime_ > watchRetryTimeout_;
}

// Loops until a watch is open or ctx ends. Each pass waits out resyncBlockedUntil_, lists if a
// full resync is due, then tries to watch from currentWatchRevision_. Failures set the revision,
// the flags and the next wait, then go round again, so what a branch leaves behind decides what
// the next pass does.
void WatcherCache::ResyncAndCreateWatcher(const Context& ctx) {
  logger_.Debug("Starting watch sync/resync processing");
  StopWatch();
  bool performFullResync = false;
  for (;;) {
    const stdx::clock::MonoTime start = clock_.Monotonic();
    if (ctx.Done()) {
      logger_.Debug("Context is done. Returning");
      return;
    }
    // With the 500 ms minimum, a pass that fails after 120 ms leaves 380 ms to sleep here; one
    // that took longer than 500 ms is followed by no sleep.
    if (auto delay = resyncBlockedUntil_ - start; delay > std::chrono::nanoseconds::zero()) {
      if (log::DebugOn()) {
        logger_.WithField("delay", stdx::gofmt::FormatDuration(delay)).Debug("Sleeping before next resync");
      }
      if (!clock_.Sleep(ctx, delay)) {
        logger_.Debug("Context is done. Returning");
        return;
      }
    }
    if (log::DebugOn()) {
      logger_.Debugf("Starting main resync loop after delay %v",
                     stdx::gofmt::FormatDuration(clock_.Monotonic() - start));
    }
    resyncBlockedUntil_ = clock_.Monotonic() + kMinResyncInterval;

    // The flag survives from one pass to the next, so a failed list is tried again even when the
    // revision is not "0". A watch that merely closed leaves both unset, and the list is skipped.
    performFullResync = performFullResync || currentWatchRevision_ == "0";
    if (performFullResync) {
      logger_.Info("Full resync is required");
      // Must be read before ClearPolling wipes the flags. Without it, a polled type would drop
      // from in-sync to resync and back on every 5 s poll.
      const bool wasPolling = listTriggeredPolling_ || watchTriggeredPolling_;
      ClearPolling();
      if (crdInstalled_ && !wasPolling) {
        SendStatus(connected_ ? SyncStatus::kResync : SyncStatus::kWaitForReady);
      }
      if (resourceType_.updateProcessor) {
        logger_.Debug("Trigger converter resync notification");
        resourceType_.updateProcessor->OnSyncerStarting();
      }

      // The revision is not necessarily "0" here: after five failed attempts to create a watch, or
      // when polling a type that cannot be watched, the list is made with the last revision
      // reached.
      Result<model::KVPairList> list = client_->List(ctx, resourceType_.listInterface, currentWatchRevision_);
      if (!list) {
        const Error& err = list.error();
        if (k8s::IsNotFound(err)) {
          if (status_ == SyncStatus::kInSync) {
            logger_.Debug("Backing API still not installed, retrying later.");
          } else {
            logger_.Info("Backing API not installed, marking as in-sync and retrying later.");
          }
          // A type whose API is absent reports in-sync so that it does not hold back the syncer's
          // combined status. With crdInstalled_ false, later attempts skip the status change at
          // the top of the resync and stay quiet.
          FinishResync();
          ClearPolling();
          crdInstalled_ = false;
          connected_ = true;
          lastSuccessfulConnTime_ = clock_.Monotonic();
          resyncBlockedUntil_ = clock_.Monotonic() + kMissingAPIRetryInterval;
          continue;
        }
        // Any failure other than not-found is taken to mean that the API exists.
        if (!crdInstalled_) {
          logger_.Info("Backing API has been installed");
          crdInstalled_ = true;
        }
        logger_.WithField("error", err).Info("Failed to perform list of current data during resync");
        // The server did answer, so this counts as contact and restarts the connection timeout.
        // Only the revision was refused, and the next list goes out with "0".
        if (k8s::IsExpired(err) || IsTooLargeResourceVersion(err)) {
          logger_.Info("Resource too old/new error from server, clearing cached watch revision.");
          currentWatchRevision_ = "0";
          errorCountAtCurrentRev_ = 0;
          connected_ = true;
          lastSuccessfulConnTime_ = clock_.Monotonic();
        } else if (ConnectionTimedOut()) {
          logger_.Warn("Connection to datastore has failed - signaling error to client.");
          // Makes the next pass announce wait-for-ready instead of resync. lastSuccessfulConnTime_
          // stays as it is, so each further failed list sends the error again until contact is
          // restored.
          connected_ = false;
          ClearPolling();
          SendError(Error::Make<ErrorSyncBackendError>(err));
          if (resourceType_.sendDeletesOnConnFail) {
            logger_.Info("connection failed, sending deletion events for all resources.");
            SendDeletesForAll();
          }
        }
        resyncBlockedUntil_ = clock_.Monotonic() + kListRetryInterval;
        continue;
      }

      logger_.WithField("numKVs", list->kvPairs.size()).Debug("List completed.");
      connected_ = true;
      lastSuccessfulConnTime_ = clock_.Monotonic();
      if (!crdInstalled_) {
        logger_.Info("Backing API has been installed");
        crdInstalled_ = true;
      }
      if (status_ == SyncStatus::kWaitForReady) {
        SendStatus(SyncStatus::kResync);
      }
      // Entries move to oldResources_ and come back one by one as the list confirms them; what
      // remains is gone from the datastore. With a at revision 5 and b at 6 held, a list of a at 5
      // and c at 9 swallows a, sends c as new and leaves b for FinishResync to delete. The fresh
      // Entries is assigned because a moved-from map has no dependable content.
      oldResources_ = std::move(resources_);
      resources_ = Entries();
      for (const auto& kv : list->kvPairs) {
        HandleWatchListEvent(*kv);
      }
      FinishResync();
      logger_.WithField("revision", list->revision).Debug("List completed.");

      // Without a usable revision there is no point to watch from, so an empty result turns into
      // polling. The flag is set after FinishResync has reported in-sync, and keeps the next pass
      // from announcing a resync.
      if (list->revision.empty() || list->revision == "0") {
        if (list->kvPairs.empty()) {
          logger_.Info("List returned no items and an empty/zero revision, reverting to poll.");
          listTriggeredPolling_ = true;
          watchTriggeredPolling_ = false;
          currentWatchRevision_ = "0";
          resyncBlockedUntil_ = clock_.Monotonic() + kWatchPollInterval;
          performFullResync = true;
          continue;
        }
        logger_.Panic("BUG: List returned items with empty/zero revision.  Watch would be inconsistent.");
      }
      // Replaces whatever the single items left through AdvanceWatchRevision. The assignment is
      // unconditional, so a list, unlike an event, may also move the resume point back.
      currentWatchRevision_ = list->revision;
      errorCountAtCurrentRev_ = 0;
    }

    logger_.WithField("revision", currentWatchRevision_).Debug("Starting watch from revision");
    Result<api::WatchPtr> watch = client_->Watch(
        ctx, resourceType_.listInterface, {.revision = currentWatchRevision_, .allowWatchBookmarks = true});
    if (watch) {
      logger_.Debug("Resync completed, now watching for change events");
      watch_ = std::move(*watch);
      return;
    }
    const Error& err = watch.error();
    if (k8s::IsExpired(err) || k8s::IsGone(err) || IsTooLargeResourceVersion(err)) {
      logger_.Info("Watch has expired, queueing full resync.");
      // "0" alone forces the list on the next pass, whatever performFullResync says.
      currentWatchRevision_ = "0";
      errorCountAtCurrentRev_ = 0;
      connected_ = true;
      lastSuccessfulConnTime_ = clock_.Monotonic();
      ClearPolling();
      performFullResync = false;
    } else if (FirstErrno(err) == ECONNREFUSED || k8s::IsTooManyRequests(err)) {
      if (ConnectionTimedOut()) {
        logger_.WithField("error", err).Warn("Timed out waiting for connection to be restored, forcing a resync.");
        currentWatchRevision_ = "0";
        errorCountAtCurrentRev_ = 0;
        connected_ = false;
        ClearPolling();
      }
      logger_.WithField("error", err).Warn("API server refused connection, will retry.");
      // The flag may still be true from a list earlier in this pass; left so, it would cost a
      // needless relist.
      performFullResync = false;
    } else if (stdx::errors::As<errors::ErrorOperationNotSupported>(err) != nullptr ||
               stdx::errors::As<errors::ErrorResourceDoesNotExist>(err) != nullptr) {
      logger_.Debug("Watch operation not supported; reverting to poll.");
      // Polling repeats the list every 5 s; entries at an unchanged revision are swallowed, so
      // only differences reach the results.
      watchTriggeredPolling_ = true;
      listTriggeredPolling_ = false;
      resyncBlockedUntil_ = clock_.Monotonic() + kWatchPollInterval;
      performFullResync = true;
    } else {
      // The count also includes error events met in ReadWatch. Failures one to four retry the
      // watch at the same revision, and the fifth asks for a list, which resets the count if it
      // succeeds.
      ++errorCountAtCurrentRev_;
      performFullResync = errorCountAtCurrentRev_ >= kMaxErrorsPerRevision;
      logger_
          .WithFields({{"error", err},
                       {"performFullResync", performFullResync},
                       {"errorsWithoutProgress", errorCountAtCurrentRev_}})
          .Warn("Failed to create watcher; will retry.");
    }
  }
}

// Needs an open watch_. Returns when ctx ends, the channel closes or an error event arrives,
// leaving currentWatchRevision_ to say whether the next round resumes or relists. A plain close
// changes neither the revision nor the error count.
void WatcherCache::ReadWatch(const Context& ctx) {
  stdx::chans::Channel<api::WatchEvent> events = watch_->ResultChan();
  for (;;) {
    std::optional<api::WatchEvent> event = events.Recv(ctx);
    if (!event) {
      if (ctx.Done()) {
        logger_.Debug("Context is done. Returning");
      } else {
        logger_.Debug("Watch channel closed by remote - recreate watcher");
      }
      return;
    }
    if (log::DebugOn()) {
      logger_.WithField("event", event->String()).Debug("Got event from results channel");
    }
    const std::string_view type = event->type;
    if (type == api::kWatchAdded || type == api::kWatchModified) {
      if (event->newPair) {
        HandleWatchListEvent(*event->newPair);
      }
    } else if (type == api::kWatchDeleted) {
      if (!event->oldPair) {
        logger_.Panic("Deletion event without old value");
      }
      // An empty value is what marks a deletion further down, and the old pair still carries the
      // last value, so it is cleared. The revision is kept and can move the resume point on.
      model::KVPair deleted = std::move(*event->oldPair);
      deleted.value = model::Value();
      HandleWatchListEvent(deleted);
    } else if (type == api::kWatchBookmark) {
      std::string revision = event->newPair ? event->newPair->revision : std::string();
      logger_.WithField("newRevision", revision).Debug("Watch bookmark received");
      // AdvanceWatchRevision would accept an empty string, since its comparison applies only when
      // both revisions parse as numbers, and the resume point would be lost.
      if (revision.empty()) {
        logger_.Debug("Bookmark without a revision; the watch keeps its resume point");
      } else {
        AdvanceWatchRevision(revision);
      }
    } else if (type == api::kWatchError) {
      if (event->error && k8s::IsExpired(*event->error)) {
        logger_.Info("Watch has expired, triggering full resync.");
        currentWatchRevision_ = "0";
        errorCountAtCurrentRev_ = 0;
        lastSuccessfulConnTime_ = clock_.Monotonic();
        return;
      }
      // An error event without an error attached is counted here too. Below the limit the revision
      // stays, so the next watch picks up where this one stopped.
      ++errorCountAtCurrentRev_;
      if (errorCountAtCurrentRev_ >= kMaxErrorsPerRevision) {
        logger_.Warn("Watch repeatedly failed without making progress, triggering full resync");
        currentWatchRevision_ = "0";
        errorCountAtCurrentRev_ = 0;
      } else {
        logger_.Info("Watch of resource finished. Attempting to restart it...");
      }
      return;
    } else {
      logger_.Error("Unknown event type received from the datastore");
      // Skips the contact time update below, which only recognized events may make.
      continue;
    }
    lastSuccessfulConnTime_ = clock_.Monotonic();
  }
}

// Clears the error count even when the revision is then ignored, because any event is progress.
// With "120" held, "118" is dropped and "125" taken; if either side is not a number, the new one
// is taken as it is.
void WatcherCache::AdvanceWatchRevision(const std::string& revision) {
  errorCountAtCurrentRev_ = 0;
  // Both datastores give decimal revisions that only grow; an event stamped older than one
  // already taken (as a deletion may be) must not move the resume point back.
  uint64_t next = 0;
  uint64_t current = 0;
  if (absl::SimpleAtoi(revision, &next) && absl::SimpleAtoi(currentWatchRevision_, &current) && next < current) {
    return;
  }
  currentWatchRevision_ = revision;
}

// The resume point follows the datastore's own pair, not the converted ones. A processor may
// return both pairs and an error; the pairs are reported first.
void WatcherCache::HandleWatchListEvent(const model::KVPair& kv) {
  AdvanceWatchRevision(kv.revision);
  if (!resourceType_.updateProcessor) {
    HandleConvertedEvent(kv);
    return;
  }
  api::ProcessResult processed = resourceType_.updateProcessor->Process(kv);
  for (const model::KVPair& converted : processed.pairs) {
    HandleConvertedEvent(converted);
  }
  if (processed.error) {
    SendError(std::move(*processed.error));
  }
}

void WatcherCache::HandleConvertedEvent(const model::KVPair& kv) {
  // Has to come before the lookups. Otherwise, during a relist, a known key would look new and
  // then also be deleted by FinishResync as left over.
  MarkAsReprocessed(kv.key);
  const bool debug = log::DebugOn();
  if (kv.value) {
    auto cached = resources_.find(kv.key);
    // Revisions are compared as plain strings for equality, so any difference, even an older
    // revision, is sent as an update.
    if (cached != resources_.end() && cached->second == kv.revision) {
      if (debug) {
        logger_.WithField("Key", kv.key.String())
            .Debug("Swallowing event update from datastore because entry is same as cached entry");
      }
      return;
    }
    Update update;
    // Copies key, value and revision into the update's base part; the update type is chosen below.
    static_cast<model::KVPair&>(update) = kv;
    if (cached != resources_.end()) {
      if (debug) {
        logger_.Debug("Datastore entry modified, sending syncer update");
      }
      update.updateType = UpdateType::kUpdated;
      cached->second = kv.revision;
    } else {
      if (debug) {
        logger_.Debug("Cache entry added, sending syncer update");
      }
      update.updateType = UpdateType::kNew;
      resources_.emplace(kv.key, kv.revision);
    }
    std::vector<Update> one;
    one.push_back(std::move(update));
    SendUpdates(std::move(one));
    return;
  }
  auto cached = resources_.find(kv.key);
  // A key that was never reported, or was already deleted, needs no deletion.
  if (cached == resources_.end()) {
    return;
  }
  if (debug) {
    logger_.WithField("Key", kv.key.String()).Debug("Datastore entry deleted, sending syncer update");
  }
  std::vector<Update> one;
  one.push_back(DeletionOf(kv.key));
  resources_.erase(cached);
  SendUpdates(std::move(one));
}

// Does nothing outside a relist, when oldResources_ is unset. The old revision moves along with
// the key so that the caller can still tell unchanged from modified. Erasing the old entry keeps a
// key that appears twice in one list from having its newer revision overwritten.
void WatcherCache::MarkAsReprocessed(const model::Key& key) {
  if (!oldResources_) {
    return;
  }
  auto old = oldResources_->find(key);
  if (old == oldResources_->end()) {
    return;
  }
  if (log::DebugOn()) {
    logger_.Debug("Marking key as re-processed");
  }
  resources_.insert_or_assign(key, std::move(old->second));
  oldResources_->erase(old);
}

// Keeps the order resync, deletions, in-sync, so receivers hear in-sync only after the stale keys
// are gone. Resetting oldResources_ ends the relist and turns MarkAsReprocessed off again.
void WatcherCache::FinishResync() {
  if (status_ == SyncStatus::kWaitForReady) {
    SendStatus(SyncStatus::kResync);
  }
  if (oldResources_ && !oldResources_->empty()) {
    logger_.WithField("Num", oldResources_->size()).Debug("Sending resync deletes");
    std::vector<Update> deletions;
    deletions.reserve(oldResources_->size());
    for (const auto& [key, revision] : *oldResources_) {
      deletions.push_back(DeletionOf(key));
    }
    SendUpdates(std::move(deletions));
  }
  oldResources_.reset();
  SendStatus(SyncStatus::kInSync);
}

void WatcherCache::SendDeletesForAll() {
  if (!resources_.empty()) {
    if (status_ == SyncStatus::kWaitForReady) {
      SendStatus(SyncStatus::kResync);
    }
    for (const auto& [key, revision] : resources_) {
      std::vector<Update> one;
      one.push_back(DeletionOf(key));
      SendUpdates(std::move(one));
    }
  }
  resources_ = Entries();
  // With nothing held any more, resuming the old watch would miss keys that exist but do not
  // change, so the next round has to list.
  currentWatchRevision_ = "0";
  errorCountAtCurrentRev_ = 0;
}

// Drops repeats, so callers can ask for a status without checking. As status_ begins at
// wait-for-ready, that first status never comes from a cache; the syncer's main task announces it.
void WatcherCache::SendStatus(SyncStatus status) {
  if (status == status_) {
    return;
  }
  logger_.WithFields({{"from", api::ToString(status_)}, {"to", api::ToString(status)}})
      .Debug("watchercache status transition");
  status_ = status;
  results_.Send(ResultWithID{.cacheID = cacheID_, .value = status});
}

void WatcherCache::SendUpdates(std::vector<Update> updates) {
  results_.Send(ResultWithID{.cacheID = cacheID_, .value = std::move(updates)});
}

void WatcherCache::SendError(Error err) {
  results_.Send(ResultWithID{.cacheID = cacheID_, .value = std::move(err)});
}

}  // namespace nerova::backend::watchersyncer::internal
