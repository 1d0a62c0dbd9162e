#pragma once
// lib/backend/syncersv1/dedupebuffer/dedupebuffer.h: a buffer between a syncer and a slow
// consumer that keeps one pending update per key.
//
//   auto buffer = dedupebuffer::New();
//   auto syncer = watchersyncer::New(backend, types, buffer);   // the producer
//   std::jthread consumer([&] { buffer->SendToSinkForever(agent); });
//   ...
//   buffer->Stop();
//
// The producer's calls only queue and never wait for the consumer. While an update waits,
// later updates of the same key replace it in place (it keeps its queue position), so a key
// changed many times is delivered once with its last value, and a key created and deleted
// before delivery is not delivered at all. Consecutive statuses collapse into the last one.
//
// The buffer knows which keys the consumer holds (those delivered with a value and not since
// deleted), and fixes update types from it: new for a key the consumer does not hold, updated
// for one it does. After OnVundaConnectionRestarted, the keys the consumer holds that the new
// snapshot does not mention are deleted at the next in-sync, ahead of that status.
//
// Threads: any number of producer tasks; exactly one task runs SendToSinkForever and is the
// only one calling the sink, one call at a time, with the buffer's lock released.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/key.h"
#include "lib/std/clock/clock.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace nerova::backend::syncersv1::dedupebuffer {

class DedupeBuffer final : public api::RestartAwareCallbacks {
 public:
  /// The clock times the resync after a connection restart.
  explicit DedupeBuffer(stdx::clock::Clock& clock = stdx::clock::RealClock());

  // api::RestartAwareCallbacks
  void OnStatusUpdated(api::SyncStatus status) override;
  void OnUpdates(std::vector<api::Update>&& updates) override;
  void OnVundaConnectionRestarted() override;

  /// Delivers everything queued to sink, in order and in batches of up to 100 queue entries,
  /// until Stop. An exception thrown by the sink leaves this call with the buffer intact.
  void SendToSinkForever(api::SyncerCallbacks& sink);
  /// Ends SendToSinkForever after the batch it is delivering; what is still queued stays
  /// undelivered. The producer calls keep queueing.
  void Stop();

 private:
  struct UpdateWithKey {
    model::Key key;
    api::Update update;
  };
  using Element = std::variant<api::SyncStatus, UpdateWithKey>;
  using Queue = std::list<Element>;

  // The rest run with mu_ held.
  void QueueUpdate(api::Update&& update);
  void SynthesiseDeletions();
  void PullBatch();
  void DeliverBatch(std::unique_lock<std::mutex>& lock, api::SyncerCallbacks& sink);

  stdx::clock::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cond_;
  absl::flat_hash_map<model::Key, Queue::iterator> keyToPendingUpdate_;
  size_t peakPendingUpdatesLen_ = 0;
  absl::flat_hash_set<model::Key> liveResourceKeys_;
  std::optional<absl::flat_hash_set<model::Key>> liveKeysNotSeenSinceReconnect_;
  stdx::clock::MonoTime resyncStart_{};
  Queue pendingUpdates_;
  api::SyncStatus mostRecentStatusReceived_ = api::SyncStatus::kWaitForReady;
  bool stopped_ = false;
  // The batch being delivered; its storage is kept from one pull to the next.
  std::vector<Element> batch_;
};

/// A new, empty buffer on the real clock.
std::shared_ptr<DedupeBuffer> New();

}  // namespace nerova::backend::syncersv1::dedupebuffer
