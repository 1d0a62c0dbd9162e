#include "lib/std/clock/clock.h"

#include "lib/std/clock/clock_internal.h"

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace nerova::stdx::clock {

namespace {

// Fires the real clock's timers from one task that sleeps until the earliest is due.
class RealScheduler final : public internal::Scheduler {
 public:
  RealScheduler()
      : thread_([this](std::stop_token stop) {
          // The first log line of a process starts this task, often before its main routine
          // has blocked the signals it takes with sigwait; this task (and the timer functions
          // it starts) must never be where the kernel delivers them.
          sigset_t shutdownSignals;
          sigemptyset(&shutdownSignals);
          sigaddset(&shutdownSignals, SIGTERM);
          sigaddset(&shutdownSignals, SIGINT);
          sigaddset(&shutdownSignals, SIGHUP);
          pthread_sigmask(SIG_BLOCK, &shutdownSignals, nullptr);
          Loop(stop);
        }) {}

  // internal::Scheduler
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  void Run(std::function<void()> fn) override {
    // Held apart, so that a thread that cannot be started leaves the function here to call.
    auto held = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([held] { (*held)(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had now: run it on this task; later timers wait until it returns.
      (*held)();
    }
  }
  void Kick() override {}

 private:
  void Changed() override { cv_.notify_all(); }

  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, stop, [this] { return !queue_.empty(); });
        continue;
      }
      const Key first = queue_.begin()->first;
      if (Now() < first.first) {
        cv_.wait_until(lock, stop, first.first, [&] { return queue_.empty() || queue_.begin()->first != first; });
        continue;
      }
      std::shared_ptr<internal::Entry> entry = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lock.unlock();
      Fire(entry, first.second);
      lock.lock();
    }
  }

  std::condition_variable_any cv_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

class SystemClock final : public Clock {
 public:
  // Clock
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  TimerPtr NewTimer(Duration d) override { return internal::NewTimer(scheduler_, d); }
  Result<TickerPtr> NewTicker(Duration period) override { return internal::NewTicker(scheduler_, period); }
  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override {
    return internal::AfterFunc(scheduler_, d, std::move(fn));
  }
  chans::Channel<MonoTime> After(Duration d) override { return internal::After(scheduler_, d); }
  context::CancelableContext WithTimeout(const Context& parent, Duration d) override {
    return context::WithDeadline(parent, AddSaturated(Monotonic(), d));
  }

 private:
  std::shared_ptr<RealScheduler> scheduler_ = std::make_shared<RealScheduler>();
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: objects with static lifetime may still stop their timers during exit.
  static Clock* clock = new SystemClock();
  return *clock;
}

}  // namespace nerova::stdx::clock
