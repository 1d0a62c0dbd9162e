#include "lib/std/clock/fake_clock.h"

#include "lib/std/clock/clock_internal.h"

#include <atomic>
#include <condition_variable>
#include <optional>
#include <utility>

namespace nerova::stdx::clock {

namespace internal {

class FakeScheduler final : public Scheduler {
 public:
  explicit FakeScheduler(MonoTime start) : now_(start.time_since_epoch().count()) {}

  // Scheduler
  MonoTime Now() const override { return MonoTime(Duration(now_.load(std::memory_order_acquire))); }
  void Run(std::function<void()> fn) override { fn(); }
  void Kick() override { FireUntil(Now(), false); }

  void Advance(Duration d) { FireUntil(AddSaturated(Now(), d), true); }

  void WaitForArmed(std::size_t count) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.size() >= count; });
  }

 private:
  void Changed() override { cv_.notify_all(); }

  // Fires, in time order, every entry due at or before until; with advance, time then
  // stands at until.
  void FireUntil(MonoTime until, bool advance) {
    for (;;) {
      std::optional<Due> due;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty() || queue_.begin()->first.first > until) {
          if (advance) {
            SetNow(until);
          }
          return;
        }
        auto first = queue_.begin();
        SetNow(first->first.first);
        due = Due{first->first.second, std::move(first->second)};
        queue_.erase(first);
      }
      Fire(due->entry, due->seq);
    }
  }

  // Under mu_; time never moves back.
  void SetNow(MonoTime t) {
    const MonoTime::rep ticks = t.time_since_epoch().count();
    if (ticks > now_.load(std::memory_order_relaxed)) {
      now_.store(ticks, std::memory_order_release);
    }
  }

  std::atomic<MonoTime::rep> now_;
  mutable std::condition_variable cv_;
};

}  // namespace internal

namespace {
constexpr WallTime kDefaultStart{std::chrono::seconds(1704067200)};  // 2024-01-01T00:00:00Z
// Far from zero, so that a zero MonoTime never reads as "now".
constexpr MonoTime kMonoStart{std::chrono::hours(24)};
// The timer of a WithTimeout context, kept by that context. Ending the context early (its
// cancel, or its parent's end) disarms the timer, as a real deadline is disarmed, so that a
// context already gone no longer counts among the armed timers.
struct TimeoutTimer {
  TimerPtr timer;
  context::Registration disarm;  // after timer: deregistered before the timer goes
};
const context::ValueKey<TimeoutTimer> kTimeoutTimer{"fake clock timeout"};

}  // namespace

FakeClock::FakeClock() : FakeClock(kDefaultStart) {}

FakeClock::FakeClock(WallTime start)
    : scheduler_(std::make_shared<internal::FakeScheduler>(kMonoStart)), wallStart_(start), monoStart_(kMonoStart) {}

FakeClock::~FakeClock() = default;

WallTime FakeClock::Now() const {
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(Monotonic() - monoStart_);
}

MonoTime FakeClock::Monotonic() const { return scheduler_->Now(); }

TimerPtr FakeClock::NewTimer(Duration d) { return internal::NewTimer(scheduler_, d); }

Result<TickerPtr> FakeClock::NewTicker(Duration period) { return internal::NewTicker(scheduler_, period); }

TimerPtr FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  return internal::AfterFunc(scheduler_, d, std::move(fn));
}

chans::Channel<MonoTime> FakeClock::After(Duration d) { return internal::After(scheduler_, d); }

context::CancelableContext FakeClock::WithTimeout(const Context& parent, Duration d) {
  context::ExpirableContext child =
      context::WithDeadlineExpiredBy(parent, AddSaturated(scheduler_->Now(), d));
  TimeoutTimer timeout;
  timeout.timer = internal::AfterFunc(scheduler_, d, [expire = child.expire] { expire(); });
  timeout.disarm = child.ctx.OnDone([timer = timeout.timer.get()] { timer->Stop(); });
  return {context::WithValue(child.ctx, kTimeoutTimer, std::move(timeout)), child.cancel};
}

void FakeClock::Advance(Duration d) { scheduler_->Advance(d); }

std::size_t FakeClock::ArmedTimers() const { return scheduler_->Armed(); }

void FakeClock::WaitForTimers(std::size_t count) const { scheduler_->WaitForArmed(count); }

}  // namespace nerova::stdx::clock
