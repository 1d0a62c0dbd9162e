#pragma once
// tovak/daemon/fake_driver_testing.h: a scripted dataplane driver for the connector's tests.
//
//   auto driver = std::make_shared<FakeDriver>();
//   driver->Deliver(statusMessage);      // what the next RecvStatus returns
//   driver->WaitSent(3);                 // the messages the connector handed over
//   driver->Stop();                      // receives fail from now on
//
// RecvMessage waits until Stop, as the Windows driver's does; status comes through RecvStatus.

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

class FakeDriver final : public dataplane::DataplaneDriver, public DataplaneStatusSource {
 public:
  // dataplane::DataplaneDriver
  Result<calc::Event> RecvMessage() override {
    (void)stopped_.Recv();
    return Error::New("driver stopped");
  }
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
  // DataplaneStatusSource
  Result<pb::FromDataplane> RecvStatus() override {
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
  /// Ends both receives.
  void Stop() {
    stopped_.Close();
    status_.Close();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<calc::Event> sent_;
  bool failSends_ = false;
  std::function<void(const calc::Event&)> onSend_;
  stdx::chans::Channel<bool> stopped_ = stdx::chans::Channel<bool>::Make(0);
  stdx::chans::Channel<pb::FromDataplane> status_ = stdx::chans::Channel<pb::FromDataplane>::MakeUnbounded();
};

}  // namespace nerova::tovak::daemon
