#pragma once
// lib/backend/watchersyncer/watchersyncer_testing.h: what the folder's tests over whole
// datastores share. Included only by tests.
//
//   StateSink     a consumer that keeps the map of what it was told (key text to revision),
//                 the statuses and sync failures, a log of both ("new <key>", "status
//                 in-sync"), and every update that makes no sense for that map (a repeated
//                 "new", an update or deletion of a key it does not hold, an update of no type,
//                 a key sent at an older revision than it was sent at before, deleted since
//                 or not)
//   StateOf       a list's pairs as such a map
//   GatedClient   a backend that forwards to another, counting its lists and watches, whose
//                 running watches the test can end and whose new watches it can hold back

#include "lib/backend/api/client.h"
#include "lib/backend/api/forwarding_client_testing.h"
#include "lib/backend/api/syncer.h"
#include "lib/std/context/context.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <stop_token>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nerova::backend::watchersyncer::testing {

using State = std::map<std::string, std::string>;

class StateSink final : public api::SyncerCallbacks, public api::SyncFailCallbacks {
 public:
  void OnStatusUpdated(api::SyncStatus status) override {
    std::lock_guard lock(mu_);
    statuses_.push_back(status);
    log_.push_back("status " + api::ToString(status));
    cv_.notify_all();
  }
  void OnUpdates(std::vector<api::Update>&& updates) override {
    std::lock_guard lock(mu_);
    for (const api::Update& u : updates) {
      const std::string key = u.key.String();
      const bool held = state_.contains(key);
      if (u.updateType == api::UpdateType::kNew || u.updateType == api::UpdateType::kUpdated) {
        NoteRevision(key, u.revision);
      }
      switch (u.updateType) {
        case api::UpdateType::kNew:
          if (held) {
            faults_.push_back("repeated new " + key);
          }
          state_[key] = u.revision;
          break;
        case api::UpdateType::kUpdated:
          if (!held) {
            faults_.push_back("update of unknown " + key);
          }
          state_[key] = u.revision;
          break;
        case api::UpdateType::kDeleted:
          if (!held) {
            faults_.push_back("deletion of unknown " + key);
          }
          state_.erase(key);
          break;
        case api::UpdateType::kUnknown:
          faults_.push_back("update of unknown type for " + key);
          break;
      }
      log_.push_back(api::ToString(u.updateType) + " " + key);
      ++updates_;
    }
    cv_.notify_all();
  }
  void SyncFailed(const Error& err) override {
    std::lock_guard lock(mu_);
    syncFailures_.push_back(err);
    cv_.notify_all();
  }

  /// Waits (up to a minute, then fails the test) until done holds over the sink.
  void WaitUntil(const std::function<bool(const StateSink&)>& done, const std::string& what) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::minutes(1), [&] { return done(*this); })) {
      ADD_FAILURE() << "timed out waiting for " << what;
    }
  }

  // Readers: under the sink's lock inside WaitUntil's predicate, or through the copies below.
  const State& HeldLocked() const { return state_; }
  api::SyncStatus LastStatusLocked() const { return statuses_.empty() ? api::SyncStatus::kWaitForReady : statuses_.back(); }
  size_t StatusCountLocked() const { return statuses_.size(); }
  size_t SyncFailuresLocked() const { return syncFailures_.size(); }

  State Held() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  std::vector<api::SyncStatus> Statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::string> Faults() const {
    std::lock_guard lock(mu_);
    return faults_;
  }
  std::vector<Error> SyncFailures() const {
    std::lock_guard lock(mu_);
    return syncFailures_;
  }
  /// The log since the last TakeLog.
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }
  int64_t Updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  // Revisions of both datastores are decimal numbers that only grow.
  void NoteRevision(const std::string& key, const std::string& revision) {
    int64_t number = 0;
    const auto [end, ec] = std::from_chars(revision.data(), revision.data() + revision.size(), number);
    if (ec != std::errc() || end != revision.data() + revision.size()) {
      return;
    }
    auto [newest, first] = newest_.try_emplace(key, number);
    if (first) {
      return;
    }
    if (number < newest->second) {
      faults_.push_back(key + " sent at revision " + revision + " after " + std::to_string(newest->second));
      return;
    }
    newest->second = number;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_;
  std::map<std::string, int64_t> newest_;
  std::vector<api::SyncStatus> statuses_;
  std::vector<Error> syncFailures_;
  std::vector<std::string> log_;
  std::vector<std::string> faults_;
  int64_t updates_ = 0;
};

/// The pairs of list as key text to revision.
inline State StateOf(const model::KVPairList& list) {
  State state;
  for (const auto& kv : list.kvPairs) {
    state[kv->key.String()] = kv->revision;
  }
  return state;
}

/// Forwards every call to inner, counting the lists and watches that have returned and the
/// watches still open. Drop ends the running watches, as a datastore that drops them does;
/// while Hold(true), a new Watch waits (until Hold(false) or its context ends) before it is
/// forwarded.
class GatedClient final : public api::ForwardingClient {
 public:
  explicit GatedClient(std::shared_ptr<api::Client> inner)
      : ForwardingClient(std::move(inner)), shared_(std::make_shared<Shared>()) {}

  void Hold(bool hold) {
    std::lock_guard lock(shared_->mu);
    shared_->hold = hold;
    shared_->cv.notify_all();
  }
  void Drop() {
    std::vector<std::shared_ptr<api::WatchInterface>> running;
    {
      std::lock_guard lock(shared_->mu);
      running.swap(shared_->watches);
    }
    for (const auto& watch : running) {
      watch->Stop();
    }
  }
  /// Waits (up to a minute, then fails the test) until n Watch calls are being held.
  bool WaitHeld(int n) { return WaitFor([&] { return shared_->held >= n; }, "held watch " + std::to_string(n)); }
  /// Lists and watches that have returned.
  int Lists() const {
    std::lock_guard lock(shared_->mu);
    return shared_->lists;
  }
  int Watches() const {
    std::lock_guard lock(shared_->mu);
    return shared_->watchCalls;
  }
  /// Waits (up to a minute, then fails the test) until n lists, or n watches, have returned.
  bool WaitLists(int n) {
    return WaitFor([&] { return shared_->lists >= n; }, "list " + std::to_string(n));
  }
  bool WaitWatches(int n) {
    return WaitFor([&] { return shared_->watchCalls >= n; }, "watch " + std::to_string(n));
  }
  /// Waits until no call is under way and exactly one watch is open: the consumer of the
  /// client is only following its watch.
  bool WaitWatching() { return WaitFor([&] { return Watching(); }, "a lone open watch"); }
  bool IsWatching() const {
    std::lock_guard lock(shared_->mu);
    return Watching();
  }

  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override {
    Begin();
    Result<model::KVPairList> listed = inner_->List(ctx, list, revision);
    End(&Shared::lists);
    return listed;
  }
  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& options) override {
    Begin();
    {
      std::unique_lock lock(shared_->mu);
      if (shared_->hold) {
        ++shared_->held;
        shared_->cv.notify_all();
        shared_->cv.wait(lock, ctx.StopToken(), [&] { return !shared_->hold; });
      }
    }
    Result<api::WatchPtr> watch = inner_->Watch(ctx, list, options);
    if (!watch) {
      End(&Shared::watchCalls);
      return std::move(watch).error();
    }
    std::shared_ptr<api::WatchInterface> opened(std::move(*watch));
    {
      std::lock_guard lock(shared_->mu);
      shared_->watches.push_back(opened);
      ++shared_->open;
    }
    auto forward = std::make_unique<Forward>(std::move(opened), shared_);
    End(&Shared::watchCalls);
    return api::WatchPtr(std::move(forward));
  }


 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    bool hold = false;
    int held = 0;
    int lists = 0;       // returned
    int watchCalls = 0;  // returned
    int inFlight = 0;
    int open = 0;  // watches handed out and not yet stopped
    std::vector<std::shared_ptr<api::WatchInterface>> watches;
  };

  // A watch handed out; stopping or destroying it closes it once.
  class Forward final : public api::WatchInterface {
   public:
    Forward(std::shared_ptr<api::WatchInterface> inner, std::shared_ptr<Shared> shared)
        : inner_(std::move(inner)), shared_(std::move(shared)) {}
    ~Forward() override { Close(); }
    bool HasTerminated() const override { return inner_->HasTerminated(); }
    stdx::chans::Channel<api::WatchEvent> ResultChan() const override { return inner_->ResultChan(); }
    void Stop() override {
      inner_->Stop();
      Close();
    }

   private:
    void Close() {
      std::lock_guard lock(shared_->mu);
      if (!closed_) {
        closed_ = true;
        --shared_->open;
        shared_->cv.notify_all();
      }
    }
    std::shared_ptr<api::WatchInterface> inner_;
    std::shared_ptr<Shared> shared_;
    bool closed_ = false;  // guarded by shared_->mu
  };

  bool Watching() const { return shared_->inFlight == 0 && shared_->open == 1; }
  void Begin() {
    std::lock_guard lock(shared_->mu);
    ++shared_->inFlight;
  }
  void End(int Shared::*counter) {
    std::lock_guard lock(shared_->mu);
    --shared_->inFlight;
    ++(shared_.get()->*counter);
    shared_->cv.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred done, const std::string& what) {
    std::unique_lock lock(shared_->mu);
    if (!shared_->cv.wait_for(lock, std::chrono::minutes(1), done)) {
      ADD_FAILURE() << "timed out waiting for " << what;
      return false;
    }
    return true;
  }

  const std::shared_ptr<Shared> shared_;
};

}  // namespace nerova::backend::watchersyncer::testing
