/*
 * Keeps a mutex-guarded count whose arrival at zero wakes the blocked waits, which differ in what
 * else can end them.
 */
#include "lib/std/sync/wait_group.h"

#include <stop_token>

#include "lib/std/sync/fatal_internal.h"

namespace nerova::stdx::sync {

void WaitGroup::Add(int64_t delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ < 0) {
    internal::Fatal("wait group: negative counter");
  }
  // Waits test only for zero, so a change from 3 to 2 wakes nobody.
  if (count_ == 0) {
    cv_.notify_all();
  }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

Result<void> WaitGroup::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Returns the predicate's value, so a zero count gives Ok even if ctx has already ended.
  if (cv_.wait(lock, ctx.StopToken(), [&] { return count_ == 0; })) {
    return Ok();
  }
  return *ctx.Err();
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  // Subtracts because now + timeout would overflow for nanoseconds::max().
  if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
    cv_.wait(lock, [&] { return count_ == 0; });  // a deadline past the clock's end: no deadline
    return true;
  }
  return cv_.wait_until(lock, now + timeout, [&] { return count_ == 0; });
}

}  // namespace nerova::stdx::sync
