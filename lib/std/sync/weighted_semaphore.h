#pragma once
// lib/std/sync/weighted_semaphore.h: a counting semaphore whose units are taken in weights
// and whose acquire ends with a context.
//
//   WeightedSemaphore sem(workers);
//   if (auto got = sem.Acquire(ctx, 1); !got) return std::move(got).error();  // ctx ended
//   ... one unit of work ...
//   sem.Release(1);
//
// Waiters are served strictly in arrival order: a waiter at the head that asks for more
// than is free holds back smaller requests queued behind it, so a large request is never
// starved by a stream of small ones.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

namespace nerova::stdx::sync {

/// A semaphore of `size` units. Safe from any number of threads. It must outlive every call
/// blocked in Acquire.
class WeightedSemaphore {
 public:
  /// size is the total number of units; it must not be negative.
  explicit WeightedSemaphore(int64_t size);
  WeightedSemaphore(const WeightedSemaphore&) = delete;
  WeightedSemaphore& operator=(const WeightedSemaphore&) = delete;

  /// Takes n units, blocking until they are free or ctx ends. On failure it returns ctx's
  /// error and holds nothing. A context that has already ended fails at once, even when the
  /// units are free. Asking for more than the size can never succeed: the call waits for ctx
  /// to end and returns its error (with a context that never ends it blocks for good).
  /// A negative n is a programming error and aborts.
  Result<void> Acquire(const Context& ctx, int64_t n = 1);
  /// Takes n units only when they are free now and nobody is waiting; true on success.
  bool TryAcquire(int64_t n = 1);
  /// Gives back n units and wakes the waiters they satisfy, in order. Releasing more than is
  /// held (or a negative n) is a programming error: the process aborts with a message.
  void Release(int64_t n = 1);

  /// The number of blocked Acquire calls queued (tests use it to order their threads).
  size_t WaitingForTest() const;

 private:
  struct Waiter;
  // Grants units to waiters from the head of the queue while the head's request fits.
  void GrantLocked();

  const int64_t size_;
  mutable std::mutex mu_;
  int64_t used_ = 0;            // guarded by mu_
  std::list<Waiter*> waiters_;  // guarded by mu_; arrival order
};

}  // namespace nerova::stdx::sync
