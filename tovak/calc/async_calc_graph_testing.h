#pragma once
// tovak/calc/async_calc_graph_testing.h: driving the graph driver from tests.
//
//   Eventually(pred)   waits (in real time, up to a minute) until pred holds
//   Drainer            a task taking every event off one output queue, possibly only once
//                      released, keeping each event's description
//   PoolUpdate         a new IP pool: the pass-through turns it into one IPAMPoolUpdate
//
// The driver's own task runs on a FakeClock: tests move time by hand and wait for what the
// task has done (its handled-input count, its tokens, the drained events), never for a time.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/chans/channel.h"
#include "tovak/calc/event.h"
#include "tovak/calc/event_testing.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::calc::drivertesting {

/// True once pred holds; false after a minute of real time (a hung test, not a timing
/// assumption: every wait here is for something the code under test must do).
inline bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

/// Takes every event off its queue on a task of its own, once released.
class Drainer {
 public:
  explicit Drainer(Channel<Event> queue, bool released = true) : queue_(std::move(queue)), released_(released) {
    task_ = std::jthread([this] { Run(); });
  }
  ~Drainer() {
    Release();
    queue_.Close();
  }
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;

  /// Starts taking events (a no-op once started).
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return texts_.size();
  }
  /// Waits until at least n events were taken; false after a minute.
  bool WaitForCount(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return texts_.size() >= n; });
  }

 private:
  void Run() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    while (std::optional<Event> event = queue_.Recv()) {
      std::string text = eventtesting::Describe(*event);
      std::lock_guard lock(mu_);
      texts_.push_back(std::move(text));
      cv_.notify_all();
    }
  }

  Channel<Event> queue_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_;
  std::vector<std::string> texts_;
  std::jthread task_;  // last: started once the members above exist
};

/// A new pool of cidr.
inline backend::api::Update PoolUpdate(std::string_view cidr) {
  backend::api::Update u;
  const net::IPNet net = net::MustParseCIDR(cidr);
  u.key = backend::model::IPPoolKey{.cidr = net::PrefixFromIPNet(net)};
  u.value = backend::model::Value::Make(backend::model::IPPool{.cidr = net, .ipam = true});
  u.updateType = backend::api::UpdateType::kNew;
  return u;
}

/// A batch of single updates.
inline std::vector<backend::api::Update> Batch(std::initializer_list<backend::api::Update> updates) {
  return std::vector<backend::api::Update>(updates);
}

}  // namespace nerova::tovak::calc::drivertesting
