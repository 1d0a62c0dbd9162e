#pragma once
// tests/support/syncers/recorder.h: a syncer consumer that keeps the last update of every key
// and lets a test wait for in-sync.
//
//   auto recorder = std::make_shared<tests::syncers::Recorder>();
//   auto syncer = watchersyncer::New(backend, types, recorder);
//   syncer->Start();
//   std::map<std::string, api::Update> held = recorder->WaitInSync();   // by key text

#include "lib/backend/api/syncer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nerova::tests::syncers {

class Recorder final : public nerova::backend::api::SyncerCallbacks {
 public:
  void OnStatusUpdated(nerova::backend::api::SyncStatus status) override {
    std::lock_guard lock(mu_);
    status_ = status;
    cv_.notify_all();
  }
  void OnUpdates(std::vector<nerova::backend::api::Update>&& updates) override {
    std::lock_guard lock(mu_);
    for (nerova::backend::api::Update& u : updates) {
      if (u.updateType == nerova::backend::api::UpdateType::kDeleted) {
        held_.erase(u.key.String());
      } else {
        held_[u.key.String()] = std::move(u);
      }
    }
  }
  /// What the consumer holds once in-sync is reported (a test failure after two minutes).
  std::map<std::string, nerova::backend::api::Update> WaitInSync() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::minutes(2),
                             [&] { return status_ == nerova::backend::api::SyncStatus::kInSync; }))
        << "in-sync";
    return held_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  nerova::backend::api::SyncStatus status_ = nerova::backend::api::SyncStatus::kWaitForReady;
  std::map<std::string, nerova::backend::api::Update> held_;
};

}  // namespace nerova::tests::syncers
