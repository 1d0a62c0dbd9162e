#pragma once
// tovak/daemon/fake_driver_testing.h: a scripted dataplane driver for the connector's tests.
//
//   auto driver = std::make_shared<FakeDriver>();
//   driver->Deliver(statusMessage);      // what the next RecvMessage returns
//   driver->WaitSent(3);                 // the messages the connector handed over
//   driver->Stop();                      // receives fail from now on
//
// RecvMessage waits for a delivered status message, and fails once stopped.

#include "lib/std/chans/channel.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/daemon/connector.h"
#include "tovak/dataplane/driver.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace nerova::tovak::daemon {

class FakeDriver final : public dataplane::DataplaneDriver {
 public:
  // dataplane::DataplaneDriver
  Result<void> SendMessage(const calc::Event& message) override {
    std::function<void(const calc::Event&)> onSend;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(message);
      onSend = onSend_;
      cv_.notify_all();
      if (failSends_) {
        return Error::New("driver refused the message");
      }
    }
    if (onSend) {
      onSend(message);
    }
    return Ok();
  }
  Result<pb::FromDataplane> RecvMessage() override {
    std::optional<pb::FromDataplane> next = status_.Recv();
    if (!next) {
      return Error::New("driver stopped");
    }
    return std::move(*next);
  }

  /// Queues a status message for the reading task.
  void Deliver(pb::FromDataplane message) { (void)status_.Send(std::move(message)); }
  /// Every later send fails.
  void FailSends() {
    std::lock_guard lock(mu_);
    failSends_ = true;
  }
  /// Called after each message is recorded, on the sending task.
  void OnSend(std::function<void(const calc::Event&)> onSend) {
    std::lock_guard lock(mu_);
    onSend_ = std::move(onSend);
  }
  /// Waits until n messages were handed over; they, in order.
  std::vector<calc::Event> WaitSent(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sent_.size() >= n; });
    return sent_;
  }
  /// Ends the receives (once what was delivered is taken).
  void Stop() { status_.Close(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<calc::Event> sent_;
  bool failSends_ = false;
  std::function<void(const calc::Event&)> onSend_;
  stdx::chans::Channel<pb::FromDataplane> status_ = stdx::chans::Channel<pb::FromDataplane>::MakeUnbounded();
};

}  // namespace nerova::tovak::daemon
