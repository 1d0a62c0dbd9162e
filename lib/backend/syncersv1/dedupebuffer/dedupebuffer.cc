// lib/backend/syncersv1/dedupebuffer/dedupebuffer.cc: the de-duplicating buffer.

#include "lib/backend/syncersv1/dedupebuffer/dedupebuffer.h"

#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

#include <chrono>
#include <string>
#include <utility>

namespace nerova::backend::syncersv1::dedupebuffer {
namespace {

namespace log = platform::log;
using api::SyncStatus;
using api::Update;
using api::UpdateType;

// Limits how many elements, statuses included, are taken under one hold of the lock, and so also
// how many updates one sink call can carry.
constexpr size_t kMaxBatchSize = 100;
// A drained key map that once held more than this many entries is replaced, returning the
// memory of a burst.
constexpr size_t kShrinkAbove = 100;

// Builds a string for each key, so it is called only once debug logging is known to be on.
std::string KeysOf(const std::vector<Update>& updates) {
  std::vector<std::string> keys;
  keys.reserve(updates.size());
  for (const Update& u : updates) {
    keys.push_back(u.key.String());
  }
  return stdx::gofmt::Sprintf("%v", keys);
}

// Releases a held lock for its lifetime and takes it back on the way out, also when an
// exception passes.
class Unlocked {
 public:
  // The lock must be held on entry, since unlocking a unique_lock that does not own its mutex
  // throws.
  explicit Unlocked(std::unique_lock<std::mutex>& lock) : lock_(lock) { lock_.unlock(); }
  ~Unlocked() { lock_.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  std::unique_lock<std::mutex>& lock_;
};

}  // namespace

// PullBatch clears and refills batch_ up to this same limit, so the storage reserved here is
// enough for each batch.
DedupeBuffer::DedupeBuffer(stdx::clock::Clock& clock) : clock_(clock) { batch_.reserve(kMaxBatchSize); }

std::shared_ptr<DedupeBuffer> New() { return std::make_shared<DedupeBuffer>(); }

void DedupeBuffer::OnUpdates(std::vector<Update>&& updates) {
  const bool debug = log::DebugOn();
  if (debug) {
    log::WithField("numUpdates", updates.size()).Debug("Updates received");
  }
  std::lock_guard lock(mu_);
  if (debug) {
    log::WithField("queueLen", pendingUpdates_.size()).Debug("Acquired lock");
  }
  const bool wasEmpty = pendingUpdates_.empty();
  for (Update& update : updates) {
    // While a resync is running, a key that arrives is struck off the set of keys still to be
    // accounted for. This has to come before QueueUpdate, which takes over the update together
    // with its key.
    if (liveKeysNotSeenSinceReconnect_) {
      liveKeysNotSeenSinceReconnect_->erase(update.key);
    }
    QueueUpdate(std::move(update));
  }
  // The sender waits only on an empty queue, so only the change from empty needs a signal. Updates
  // that cancel each other out leave the queue empty and wake nobody.
  if (wasEmpty && !pendingUpdates_.empty()) {
    log::Debug("Queue transitioned to non-empty; signalling.");
    cond_.notify_one();
  }
}

// Expects mu_ to be held. It keeps at most one waiting entry per key: a later update replaces the
// waiting one in its old place in the queue, so two quick changes to a key reach the sink as one
// update with the last value.
void DedupeBuffer::QueueUpdate(Update&& update) {
  const bool debug = log::DebugOn();
  // The type is worked out from what the sink has been given, not from what the caller said. If a
  // key is created and changed before either is pulled, the sink gets one kNew with the second
  // value.
  if (update.value) {
    update.updateType = liveResourceKeys_.contains(update.key) ? UpdateType::kUpdated : UpdateType::kNew;
  }
  if (auto pending = keyToPendingUpdate_.find(update.key); pending != keyToPendingUpdate_.end()) {
    // The sink has never been given this key, so creation and deletion cancel out. For a live key
    // the deletion instead replaces the waiting value below, as the sink still has to hear of it.
    if (!update.value && !liveResourceKeys_.contains(update.key)) {
      if (debug) {
        log::WithField("key", update.key.String()).Debug("Key deleted before being sent.");
      }
      pendingUpdates_.erase(pending->second);
      keyToPendingUpdate_.erase(pending);
      return;
    }
    if (debug) {
      log::WithField("key", update.key.String()).Debug("Key updated before being sent.");
    }
    std::get<UpdateWithKey>(*pending->second).update = std::move(update);
    return;
  }
  if (debug) {
    log::WithField("key", update.key.String()).Debug("No in flight value for key, adding to queue.");
  }
  // Copied before the update is moved, since the key is needed both in the queue entry and in the
  // map. The map holds an iterator to the entry, so the queue's container must keep iterators
  // valid when other entries are added or removed.
  model::Key key = update.key;
  pendingUpdates_.emplace_back(UpdateWithKey{.key = key, .update = std::move(update)});
  keyToPendingUpdate_.emplace(std::move(key), std::prev(pendingUpdates_.end()));
  peakPendingUpdatesLen_ = std::max(peakPendingUpdatesLen_, keyToPendingUpdate_.size());
}

void DedupeBuffer::OnStatusUpdated(SyncStatus status) {
  std::lock_guard lock(mu_);
  const bool wasEmpty = pendingUpdates_.empty();
  // Runs before the status is queued, so the sink receives the deletions ahead of the in-sync
  // status and its view is complete when that status arrives.
  if (status == SyncStatus::kInSync && liveKeysNotSeenSinceReconnect_) {
    SynthesiseDeletions();
  }
  if (status != mostRecentStatusReceived_) {
    mostRecentStatusReceived_ = status;
    // Of two statuses with no update between them, only the later is kept. A status followed by
    // updates stays where it is, because its place among them carries meaning.
    if (!pendingUpdates_.empty() && std::holds_alternative<SyncStatus>(pendingUpdates_.back())) {
      pendingUpdates_.back() = status;
    } else {
      pendingUpdates_.emplace_back(status);
    }
  }
  if (wasEmpty && !pendingUpdates_.empty()) {
    cond_.notify_one();
  }
}

// Expects mu_ to be held and the set to exist. The keys left in it were given to the sink but have
// not come again since the restart, so they are taken as gone. QueueUpdate does not touch this
// set, so the loop may call it while iterating.
void DedupeBuffer::SynthesiseDeletions() {
  if (!liveKeysNotSeenSinceReconnect_->empty()) {
    log::Infof("In sync with Vunda, synthesizing deletions for %d resources not seen during the resync.",
               liveKeysNotSeenSinceReconnect_->size());
    for (const model::Key& key : *liveKeysNotSeenSinceReconnect_) {
      Update deletion;
      deletion.key = key;
      deletion.updateType = UpdateType::kDeleted;
      QueueUpdate(std::move(deletion));
    }
  }
  auto took = std::chrono::round<std::chrono::milliseconds>(clock_.Monotonic() - resyncStart_);
  log::Infof("Resync with Vunda complete; dropping resync-tracking state. Resync took %v.",
             stdx::gofmt::FormatDuration(took));
  liveKeysNotSeenSinceReconnect_.reset();
}

void DedupeBuffer::OnVundaConnectionRestarted() {
  std::lock_guard lock(mu_);
  log::Info("Vunda connection restarted, clearing pending update queue.");
  // Cleared together with the queue, since its iterators point into the entries removed in the
  // next line.
  keyToPendingUpdate_ = {};
  pendingUpdates_.clear();
  // A further restart during a resync keeps the first start time, so the logged duration covers
  // the whole interruption.
  if (!liveKeysNotSeenSinceReconnect_) {
    resyncStart_ = clock_.Monotonic();
  }
  // Starts again from a copy of all keys given to the sink, even if an earlier resync had already
  // ticked some off.
  liveKeysNotSeenSinceReconnect_ = liveResourceKeys_;
}

// The flag is set under the lock, so a sender cannot miss it between its check and its wait.
// Updates still queued are not delivered.
void DedupeBuffer::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cond_.notify_all();
}

void DedupeBuffer::SendToSinkForever(api::SyncerCallbacks& sink) {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    // Waiting in a loop copes with wakeups that bring no work, and checks for a stop each time.
    while (pendingUpdates_.empty()) {
      if (stopped_) {
        return;
      }
      cond_.wait(lock);
    }
    // A stop takes effect between batches: one already pulled is delivered in full. The queue can
    // grow during delivery, when the lock is released, so it is checked again each round.
    while (!pendingUpdates_.empty() && !stopped_) {
      PullBatch();
      DeliverBatch(lock, sink);
    }
  }
}

// Expects mu_ to be held. Keys are marked live when pulled, not when delivered, so an update
// arriving during delivery is already typed kUpdated and a deletion is queued instead of being
// cancelled.
void DedupeBuffer::PullBatch() {
  batch_.clear();
  while (!pendingUpdates_.empty() && batch_.size() < kMaxBatchSize) {
    Element& element = pendingUpdates_.front();
    if (auto* u = std::get_if<UpdateWithKey>(&element)) {
      // From here a new update for the key gets an entry of its own, and does not write into the
      // one leaving the queue.
      keyToPendingUpdate_.erase(u->key);
      if (keyToPendingUpdate_.empty() && peakPendingUpdatesLen_ > kShrinkAbove) {
        keyToPendingUpdate_ = {};
        peakPendingUpdatesLen_ = 0;
      }
      if (u->update.value) {
        liveResourceKeys_.insert(u->key);
      } else {
        liveResourceKeys_.erase(u->key);
      }
    }
    batch_.push_back(std::move(element));
    pendingUpdates_.pop_front();
  }
}

// Groups neighbouring updates into one call but splits them at each status, so the order is kept:
// two updates, a status and an update become OnUpdates with two, OnStatusUpdated, then OnUpdates
// with one. The sink runs without the lock, so a slow one does not hold up OnUpdates callers.
void DedupeBuffer::DeliverBatch(std::unique_lock<std::mutex>& lock, api::SyncerCallbacks& sink) {
  // batch_ is written only by this task, under the lock in PullBatch, so it may be read here
  // without it.
  Unlocked unlocked(lock);
  const bool debug = log::DebugOn();
  std::vector<Update> updates;
  updates.reserve(batch_.size());
  for (size_t i = 0; i < batch_.size(); ++i) {
    Element& element = batch_[i];
    if (auto* u = std::get_if<UpdateWithKey>(&element)) {
      updates.push_back(std::move(u->update));
      continue;
    }
    const SyncStatus status = std::get<SyncStatus>(element);
    if (!updates.empty()) {
      if (debug) {
        log::WithField("updates", KeysOf(updates)).Debug("Sending updates (pre status update)");
      }
      sink.OnUpdates(std::move(updates));
      // The list handed over belongs to the sink; the rest of the batch goes into a new one.
      updates = {};
      // Room for what can still follow: in a batch of 100 with the status at index 39, that is 60
      // elements.
      updates.reserve(batch_.size() - i - 1);
    }
    if (debug) {
      log::WithField("status", api::ToString(status)).Debug("Sending status update");
    }
    sink.OnStatusUpdated(status);
  }
  if (!updates.empty()) {
    if (debug) {
      log::WithField("updates", KeysOf(updates)).Debug("Sending updates");
    }
    sink.OnUpdates(std::move(updates));
  }
}

}  // namespace nerova::backend::syncersv1::dedupebuffer
