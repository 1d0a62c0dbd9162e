#include "lib/std/sync/weighted_semaphore.h"

#include <condition_variable>
#include <stop_token>

#include "lib/std/sync/fatal_internal.h"

namespace nerova::stdx::sync {

// One blocked Acquire; it lives on the waiting thread's stack.
struct WeightedSemaphore::Waiter {
  explicit Waiter(int64_t need) : n(need) {}

  const int64_t n;
  bool granted = false;  // guarded by mu_; set when the units were taken on its behalf
  std::condition_variable_any cv;
};

WeightedSemaphore::WeightedSemaphore(int64_t size) : size_(size) {
  if (size < 0) {
    internal::Fatal("semaphore: negative size");
  }
}

Result<void> WeightedSemaphore::Acquire(const Context& ctx, int64_t n) {
  if (n < 0) {
    internal::Fatal("semaphore: negative weight");
  }
  std::unique_lock lock(mu_);
  if (std::optional<Error> err = ctx.Err()) {
    return *std::move(err);
  }
  if (n <= size_ - used_ && waiters_.empty()) {
    used_ += n;
    return Ok();
  }
  if (n > size_) {
    // Doomed: queueing it would hold back every request behind it.
    lock.unlock();
    ctx.Wait();
    return *ctx.Err();
  }

  Waiter self(n);
  const auto position = waiters_.insert(waiters_.end(), &self);
  self.cv.wait(lock, ctx.StopToken(), [&] { return self.granted; });
  if (self.granted) {
    if (!ctx.Done()) {
      return Ok();
    }
    // The context ended as the units arrived: the end wins, so give them back.
    used_ -= n;
  } else {
    waiters_.erase(position);
  }
  // Either way units may now fit the requests that were queued behind this one.
  GrantLocked();
  return *ctx.Err();
}

bool WeightedSemaphore::TryAcquire(int64_t n) {
  if (n < 0) {
    internal::Fatal("semaphore: negative weight");
  }
  std::lock_guard lock(mu_);
  if (n <= size_ - used_ && waiters_.empty()) {
    used_ += n;
    return true;
  }
  return false;
}

void WeightedSemaphore::Release(int64_t n) {
  std::lock_guard lock(mu_);
  if (n < 0 || n > used_) {
    internal::Fatal("semaphore: released more than held");
  }
  used_ -= n;
  GrantLocked();
}

size_t WeightedSemaphore::WaitingForTest() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void WeightedSemaphore::GrantLocked() {
  while (!waiters_.empty()) {
    Waiter* head = waiters_.front();
    if (head->n > size_ - used_) {
      return;  // strict arrival order: nobody overtakes the head
    }
    used_ += head->n;
    head->granted = true;
    waiters_.pop_front();
    // Notified under mu_: the waiter cannot return (and destroy its cv) before we unlock.
    head->cv.notify_one();
  }
}

}  // namespace nerova::stdx::sync
