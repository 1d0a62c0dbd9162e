#pragma once
// lib/std/sync/wait_group.h: waits for a counted set of activities to finish.
//
//   sync::WaitGroup pending;
//   pending.Add(1);
//   std::jthread worker([&] { Process(); pending.Done(); });
//   if (auto done = pending.Wait(ctx); !done) return std::move(done).error();  // ctx ended first
//
// The counter goes up with Add and down with Done; waiters wake when it reaches zero.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

namespace nerova::stdx::sync {

/// A counter of outstanding activities. Safe from any thread; it must outlive every call
/// blocked in one of its waits.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  /// Adds delta (which may be negative) to the counter. A counter below zero is a
  /// programming error: the process aborts with a message.
  void Add(int64_t delta);
  /// Add(-1).
  void Done();
  /// Blocks until the counter is zero.
  void Wait();
  /// Blocks until the counter is zero (Ok) or ctx ends (ctx's error), whichever comes first.
  Result<void> Wait(const Context& ctx);
  /// Blocks until the counter is zero or timeout passes; true when it reached zero.
  bool WaitFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace nerova::stdx::sync
