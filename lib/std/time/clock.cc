/*
 * Adapts a kit clock to the Clock interface and holds the process-wide instance. Readers load an
 * atomic pointer without locking, while SetClock keeps the new instance under a mutex and then
 * publishes its address. An interval the kit refuses, on creation or on reset, ends in the same
 * Panic.
 */
#include "lib/std/time/clock.h"

#include "lib/std/context/context.h"
#include "lib/std/errors/panic.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace nerova::stdx::time {

namespace {

[[noreturn]] void NonPositiveInterval() { throw Panic("non-positive interval for NewTicker"); }

class KitClock final : public Clock {
 public:
  explicit KitClock(clock::Clock& source) : source_(source) {}

  chans::Channel<MonoTime> After(Duration d) override { return source_.After(d); }
  TickerPtr NewTicker(Duration d) override {
    auto ticker = source_.NewTicker(d);
    if (!ticker) {
      NonPositiveInterval();
    }
    return std::make_unique<Ticker>(std::move(*ticker));
  }
  TimerPtr NewTimer(Duration d) override { return std::make_unique<Timer>(source_.NewTimer(d)); }
  WallTime Now() const override { return source_.Now(); }
  Duration Since(WallTime t) const override { return source_.Now() - t; }
  void Sleep(Duration d) override { (void)source_.Sleep(Context::Background(), d); }
  // The two parts are simply added, so nsec may exceed one second: sec 1 with nsec 1500000000
  // gives 2.5 s after the epoch.
  WallTime Unix(int64_t sec, int64_t nsec) const override {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(sec) +
                                                                   std::chrono::nanoseconds(nsec)));
  }
  Duration Until(WallTime t) const override { return t - source_.Now(); }

 private:
  clock::Clock& source_;
};

struct Instance {
  std::mutex mu;
  std::vector<std::unique_ptr<Clock>> kept;  // every instance ever installed, for late readers
  std::atomic<Clock*> current{nullptr};

  Instance() {
    kept.push_back(ClockOver(clock::RealClock()));
    current.store(kept.back().get());
  }
};

Instance& TheInstance() {
  static Instance* instance = new Instance();  // never destroyed: tasks may read it at exit
  return *instance;
}

}  // namespace

void Ticker::Reset(Duration d) {
  if (!ticker_->Reset(d)) {
    NonPositiveInterval();
  }
}

std::unique_ptr<Clock> ClockOver(clock::Clock& source) { return std::make_unique<KitClock>(source); }

Clock& GetClock() { return *TheInstance().current.load(std::memory_order_acquire); }

// clock must not be null, since GetClock dereferences whatever is current. Each call adds an entry
// to kept that is never removed.
void SetClock(std::unique_ptr<Clock> clock) {
  Instance& instance = TheInstance();
  std::lock_guard lock(instance.mu);
  instance.kept.push_back(std::move(clock));
  // Release pairs with the acquire in GetClock, so a reader of the new pointer sees a fully built
  // clock. Growth of kept moves only the owning pointers, so addresses already handed out stay
  // valid.
  instance.current.store(instance.kept.back().get(), std::memory_order_release);
}

}  // namespace nerova::stdx::time
