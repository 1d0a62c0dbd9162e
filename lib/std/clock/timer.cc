/*
 * Timers, tickers and delayed functions share one mechanism: an entry sits in its scheduler's
 * time-ordered queue until the scheduler's driver takes it out and hands it to Fire, which sends
 * into the entry's channel or runs its function. Locks are taken in one order, the entry's mu and
 * then the scheduler's mu_, so a driver must release mu_ before calling Fire. Kick comes after
 * both are released, since it may fire entries on the calling thread.
 */
#include "lib/std/clock/clock.h"

#include "lib/std/chans/select.h"
#include "lib/std/clock/clock_internal.h"

#include <optional>
#include <string>
#include <utility>

namespace nerova::stdx::clock {

MonoTime AddSaturated(MonoTime t, Duration d) {
  if (d <= Duration::zero()) {
    return t;
  }
  // Compared by subtraction, because t + d could itself overflow; d is positive here, so max - d
  // cannot.
  if (t.time_since_epoch() > MonoTime::duration::max() - d) {
    return MonoTime::max();
  }
  return t + d;
}

namespace internal {

namespace {

// The first tick after the one due at at that is still in the future: a real ticker that
// fell behind skips the ticks it missed instead of firing them late in a burst.
MonoTime NextTick(MonoTime at, Duration period, MonoTime now) {
  // With at = 10 ms, period = 10 ms and now = 35 ms, behind is 25 ms and periods is 3, so the next
  // tick is at 40 ms, still on the original grid.
  const Duration behind = now > at ? now - at : Duration::zero();
  const auto periods = behind / period + 1;
  if (periods > Duration::max() / period) {
    return MonoTime::max();
  }
  return AddSaturated(at, period * periods);
}

std::shared_ptr<Entry> NewEntry(Entry::Kind kind, std::function<void()> fn = nullptr) {
  chans::Channel<MonoTime> c;
  // One slot lets a firing be stored without a receiver waiting; a kFunc entry keeps the default
  // channel, as nothing is sent to it.
  if (kind != Entry::Kind::kFunc) {
    c = chans::Channel<MonoTime>::Make(1);
  }
  return std::make_shared<Entry>(kind, std::move(c), std::move(fn));
}

void ArmIn(const std::shared_ptr<Scheduler>& s, const std::shared_ptr<Entry>& e, Duration d) {
  {
    std::lock_guard lock(e->mu);
    s->Arm(e, AddSaturated(s->Now(), d));
  }
  s->Kick();
}

Result<void> CheckPeriod(Duration period, const char* what) {
  if (period <= Duration::zero()) {
    return Error::New(std::string("non-positive interval for ") + what);
  }
  return Ok();
}

}  // namespace

void Scheduler::Arm(const std::shared_ptr<Entry>& entry, MonoTime at) {
  std::lock_guard lock(mu_);
  entry->armed = true;
  entry->at = at;
  // A fresh number for each arming orders entries with equal times and lets Fire recognise a
  // firing left over from an earlier arming.
  entry->seq = ++nextSeq_;
  queue_.emplace(Key(at, entry->seq), entry);
  Changed();
}

bool Scheduler::Disarm(Entry& entry) {
  if (!entry.armed) {
    return false;
  }
  {
    std::lock_guard lock(mu_);
    queue_.erase(Key(entry.at, entry.seq));  // already taken out when it is being fired
  }
  // Clearing this also cancels a firing already taken from the queue but not yet past Fire's
  // check, so true is still correct then.
  entry.armed = false;
  return true;
}

void Scheduler::Fire(const std::shared_ptr<Entry>& entry, uint64_t seq) {
  std::function<void()> run;
  {
    std::lock_guard lock(entry->mu);
    if (!entry->armed || entry->seq != seq) {
      return;  // stopped or re-armed after the driver took it out of the queue
    }
    const MonoTime now = Now();
    switch (entry->kind) {
      case Entry::Kind::kTimer:
        entry->armed = false;
        entry->c.TrySend(now);
        break;
      case Entry::Kind::kTicker:
        entry->c.TrySend(now);  // dropped when the previous tick is still pending
        Arm(entry, NextTick(entry->at, entry->period, now));
        break;
      case Entry::Kind::kFunc:
        entry->armed = false;
        // Copied, not moved, so that a later Reset can run the function again.
        run = entry->fn;
        break;
    }
  }
  // Run after entry->mu is released, so the function may stop or reset its own timer without
  // deadlocking.
  if (run) {
    Run(std::move(run));
  }
}

std::size_t Scheduler::Armed() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

TimerPtr NewTimer(const std::shared_ptr<Scheduler>& s, Duration d) {
  auto e = NewEntry(Entry::Kind::kTimer);
  ArmIn(s, e, d);
  return std::make_unique<Timer>(s, std::move(e));
}

Result<TickerPtr> NewTicker(const std::shared_ptr<Scheduler>& s, Duration period) {
  NEROVA_CHECK(CheckPeriod(period, "NewTicker"));
  auto e = NewEntry(Entry::Kind::kTicker);
  {
    // Set before arming, because a firing divides by the period.
    std::lock_guard lock(e->mu);
    e->period = period;
  }
  ArmIn(s, e, period);
  return std::make_unique<Ticker>(s, std::move(e));
}

TimerPtr AfterFunc(const std::shared_ptr<Scheduler>& s, Duration d, std::function<void()> fn) {
  auto e = NewEntry(Entry::Kind::kFunc, std::move(fn));
  ArmIn(s, e, d);
  return std::make_unique<Timer>(s, std::move(e));
}

// No handle is returned, so this cannot be stopped; the queue's reference keeps the entry alive
// until it fires.
chans::Channel<MonoTime> After(const std::shared_ptr<Scheduler>& s, Duration d) {
  auto e = NewEntry(Entry::Kind::kTimer);
  ArmIn(s, e, d);
  return e->c;
}

}  // namespace internal

Timer::Timer(std::shared_ptr<internal::Scheduler> scheduler, std::shared_ptr<internal::Entry> entry)
    : scheduler_(std::move(scheduler)), entry_(std::move(entry)) {}

// Does not wait for a function that has already started.
Timer::~Timer() { Stop(); }

const chans::Channel<MonoTime>& Timer::C() const { return entry_->c; }

bool Timer::Stop() {
  std::lock_guard lock(entry_->mu);
  bool kept = scheduler_->Disarm(*entry_);
  // Firing sends under entry_->mu, so nothing can slip into C after this withdrawal.
  if (entry_->c.TryRecv()) {
    kept = true;
  }
  return kept;
}

bool Timer::Reset(Duration d) { return ResetAt(AddSaturated(scheduler_->Now(), d)); }

bool Timer::ResetAt(MonoTime at) {
  bool kept = false;
  {
    std::lock_guard lock(entry_->mu);
    // Must precede Arm, which overwrites the at and seq that locate the old queue entry.
    kept = scheduler_->Disarm(*entry_);
    if (entry_->c.TryRecv()) {
      kept = true;
    }
    scheduler_->Arm(entry_, at);
  }
  scheduler_->Kick();
  return kept;
}

Ticker::Ticker(std::shared_ptr<internal::Scheduler> scheduler, std::shared_ptr<internal::Entry> entry)
    : scheduler_(std::move(scheduler)), entry_(std::move(entry)) {}

Ticker::~Ticker() { Stop(); }

const chans::Channel<MonoTime>& Ticker::C() const { return entry_->c; }

void Ticker::Stop() {
  std::lock_guard lock(entry_->mu);
  scheduler_->Disarm(*entry_);
  entry_->c.TryRecv();
}

Result<void> Ticker::Reset(Duration period) {
  // Checked first, so a refused period leaves the ticker running unchanged.
  NEROVA_CHECK(internal::CheckPeriod(period, "Ticker.Reset"));
  {
    std::lock_guard lock(entry_->mu);
    scheduler_->Disarm(*entry_);
    entry_->c.TryRecv();
    entry_->period = period;
    scheduler_->Arm(entry_, AddSaturated(scheduler_->Now(), period));
  }
  scheduler_->Kick();
  return Ok();
}

Result<void> Clock::Sleep(const Context& ctx, Duration d) {
  if (std::optional<Error> err = ctx.Err()) {
    return *err;
  }
  if (d <= Duration::zero()) {
    return Ok();
  }
  TimerPtr timer = NewTimer(d);
  bool elapsed = false;
  chans::Select().Recv(timer->C(), [&](std::optional<MonoTime>) { elapsed = true; }).Done(ctx).Wait();
  if (elapsed) {
    return Ok();
  }
  // Reached only when the context ended the wait; the local timer is disarmed on return.
  return *ctx.Err();
}

}  // namespace nerova::stdx::clock
