#pragma once
// lib/std/clock/clock_internal.h: the timer queue shared by the real and the fake clock.
// Included only by lib/std/clock; code outside this folder must not name it.
//
// Every timer, ticker and AfterFunc is an Entry. A Scheduler keeps the armed entries in
// time order; its driver (the real clock's task, or FakeClock::Advance) takes each due
// entry out and calls Fire. Each arming gets a fresh sequence number, so a firing that
// raced with a Stop or Reset of its entry is recognised as stale and dropped.
//
// Locks: an Entry's mutex is taken before the Scheduler's, never the other way round, and
// the Scheduler's mutex is never held while firing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"

namespace nerova::stdx::clock::internal {

struct Entry {
  enum class Kind { kTimer, kTicker, kFunc };

  Entry(Kind k, chans::Channel<MonoTime> ch, std::function<void()> f) : kind(k), c(std::move(ch)), fn(std::move(f)) {}

  const Kind kind;
  const chans::Channel<MonoTime> c;  // nil for kFunc
  const std::function<void()> fn;    // kFunc only

  std::mutex mu;
  // Guarded by mu.
  Duration period{};  // kTicker only
  bool armed = false;
  MonoTime at{};
  uint64_t seq = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;

  /// The scheduler's monotonic time.
  virtual MonoTime Now() const = 0;
  /// Starts the function of a fired AfterFunc entry.
  virtual void Run(std::function<void()> fn) = 0;
  /// Called with no entry lock held after entries were armed: the fake fires what is due.
  virtual void Kick() = 0;

  /// Under entry->mu: arms entry to fire at at.
  void Arm(const std::shared_ptr<Entry>& entry, MonoTime at);
  /// Under entry.mu: disarms entry; true when it was armed.
  bool Disarm(Entry& entry);
  /// Fires entry for its arming seq; nothing when it was disarmed or re-armed since.
  void Fire(const std::shared_ptr<Entry>& entry, uint64_t seq);
  /// Entries armed now.
  std::size_t Armed() const;

 protected:
  struct Due {
    uint64_t seq;
    std::shared_ptr<Entry> entry;
  };
  using Key = std::pair<MonoTime, uint64_t>;

  /// Under mu_: the queue gained an entry.
  virtual void Changed() {}

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<Key, std::shared_ptr<Entry>> queue_;
  uint64_t nextSeq_ = 0;
};

/// The clock operations both clocks offer, over their scheduler.
TimerPtr NewTimer(const std::shared_ptr<Scheduler>& s, Duration d);
Result<TickerPtr> NewTicker(const std::shared_ptr<Scheduler>& s, Duration period);
TimerPtr AfterFunc(const std::shared_ptr<Scheduler>& s, Duration d, std::function<void()> fn);
chans::Channel<MonoTime> After(const std::shared_ptr<Scheduler>& s, Duration d);

}  // namespace nerova::stdx::clock::internal
