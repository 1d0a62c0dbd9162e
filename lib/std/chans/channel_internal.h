#pragma once
// lib/std/chans/channel_internal.h: the waiting machinery behind Channel and Select.
//
// Included only by the headers of lib/std/chans; code outside this folder must not name
// anything in nerova::stdx::chans::internal.
//
// A blocking operation (one Send or Recv, or a whole Select) owns one WaitSync and one
// Waiter per channel it waits on. Each Waiter sits in a queue of its channel, guarded by
// that channel's mutex. Whoever completes the operation (a peer on one of the channels, a
// Close, an ended context) first wins it with WaitSync::TryWin; the losers leave it alone.
// The winner finishes the transfer while holding the channel's mutex, then calls Wake. The
// waiting thread, once woken, takes its channels' mutexes again to unqueue its other
// Waiters before it returns, so no peer can touch a Waiter or its WaitSync afterwards.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace nerova::stdx::chans::internal {

/// Decides which case completes one blocking operation and wakes its thread.
class WaitSync {
 public:
  static constexpr int kNone = -1;

  /// Claims the operation for case index; false when another case already won it.
  bool TryWin(int index) {
    int expected = kNone;
    return winner_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  /// The winning case, or kNone.
  int Winner() const { return winner_.load(std::memory_order_acquire); }
  /// Called once by the winner after it completed the case. Everything happens under the
  /// mutex: the waiting thread may destroy this object as soon as the mutex is released.
  void Wake() {
    std::lock_guard lock(mu_);
    woken_.store(true, std::memory_order_release);
    if (parked_) {
      cv_.notify_one();
    }
  }
  /// Blocks until Wake; forever when nothing can win. Spins briefly first: a partner on
  /// another core usually answers within microseconds, far sooner than a sleeping thread
  /// can be woken.
  void Wait() {
    for (int i = 0; i < kSpins; ++i) {
      if (woken_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mu_);  // the waker may still be inside Wake: let it leave
        return;
      }
      CpuRelax(i);
    }
    std::unique_lock lock(mu_);
    parked_ = true;
    cv_.wait(lock, [this] { return woken_.load(std::memory_order_relaxed); });
  }

 private:
  static constexpr int kSpins = 100;
  static void CpuRelax(int round) {
    if (round < kSpins / 2) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }

  std::atomic<int> winner_{kNone};
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> woken_{false};
  bool parked_ = false;  // guarded by mu_
};

/// One blocking operation's place in one queue of one channel. Fields other than those set
/// at creation are guarded by the channel's mutex.
template <class T>
struct Waiter {
  WaitSync* sync = nullptr;
  int index = 0;
  // A sender's value; the receiver that takes it moves from it.
  T* sendValue = nullptr;
  // Where a receiver's value goes; left empty when the channel closed.
  std::optional<T>* recvSlot = nullptr;
  // Set when Close completed the operation.
  bool closed = false;

  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;
};

/// An intrusive FIFO of waiters; the waiters belong to the blocked threads.
template <class T>
class WaiterQueue {
 public:
  void PushBack(Waiter<T>* w) {
    w->prev = tail_;
    w->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = w;
    } else {
      head_ = w;
    }
    tail_ = w;
    w->queued = true;
  }

  Waiter<T>* PopFront() {
    Waiter<T>* w = head_;
    if (w != nullptr) {
      Remove(w);
    }
    return w;
  }

  /// How many are queued; walks the queue.
  std::size_t Count() const {
    std::size_t n = 0;
    for (const Waiter<T>* w = head_; w != nullptr; w = w->next) {
      ++n;
    }
    return n;
  }

  /// Unqueues w; nothing when it is not queued (a peer already took it out).
  void Remove(Waiter<T>* w) {
    if (!w->queued) {
      return;
    }
    if (w->prev != nullptr) {
      w->prev->next = w->next;
    } else {
      head_ = w->next;
    }
    if (w->next != nullptr) {
      w->next->prev = w->prev;
    } else {
      tail_ = w->prev;
    }
    w->prev = w->next = nullptr;
    w->queued = false;
  }

 private:
  Waiter<T>* head_ = nullptr;
  Waiter<T>* tail_ = nullptr;
};

/// What an attempt found.
enum class Ready { kNo, kDone, kClosed };

inline constexpr std::size_t kUnboundedCapacity = SIZE_MAX;

/// The state every handle of one channel shares.
template <class T>
struct ChanState {
  explicit ChanState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  const std::size_t capacity;
  // Guarded by mu. Invariants: receivers waits only while buffer is empty; senders waits
  // only while buffer is full (and so never on an unbounded channel).
  std::deque<T> buffer;
  bool closed = false;
  WaiterQueue<T> receivers;
  WaiterQueue<T> senders;

  /// Under mu: hands value to a waiting receiver or buffers it. Moves from value only on
  /// kDone. *wake is set to the operation to wake once mu is released.
  Ready TrySendLocked(T& value, WaitSync*& wake) {
    if (closed) {
      return Ready::kClosed;
    }
    while (Waiter<T>* r = receivers.PopFront()) {
      if (!r->sync->TryWin(r->index)) {
        continue;  // that operation completed some other way; it unqueues the rest itself
      }
      r->recvSlot->emplace(std::move(value));
      wake = r->sync;
      return Ready::kDone;
    }
    if (buffer.size() < capacity) {
      buffer.push_back(std::move(value));
      return Ready::kDone;
    }
    return Ready::kNo;
  }

  /// Under mu: takes the oldest value (refilling the buffer from a waiting sender) or one
  /// directly from a waiting sender; kClosed once closed and drained.
  Ready TryRecvLocked(std::optional<T>& out, WaitSync*& wake) {
    if (!buffer.empty()) {
      out.emplace(std::move(buffer.front()));
      buffer.pop_front();
      while (Waiter<T>* s = senders.PopFront()) {
        if (!s->sync->TryWin(s->index)) {
          continue;
        }
        buffer.push_back(std::move(*s->sendValue));
        wake = s->sync;
        break;
      }
      return Ready::kDone;
    }
    while (Waiter<T>* s = senders.PopFront()) {
      if (!s->sync->TryWin(s->index)) {
        continue;
      }
      out.emplace(std::move(*s->sendValue));
      wake = s->sync;
      return Ready::kDone;
    }
    return closed ? Ready::kClosed : Ready::kNo;
  }

  /// Under mu: marks the channel closed and completes every waiting operation it wins;
  /// returns false when it was closed already.
  bool CloseLocked(std::vector<WaitSync*>& wakes) {
    if (closed) {
      return false;
    }
    closed = true;
    for (WaiterQueue<T>* queue : {&receivers, &senders}) {
      while (Waiter<T>* w = queue->PopFront()) {
        if (w->sync->TryWin(w->index)) {
          w->closed = true;
          wakes.push_back(w->sync);
        }
      }
    }
    return true;
  }
};

/// A uniformly drawn index below n (n > 0), from a per-thread generator.
std::size_t RandomBelow(std::size_t n);

}  // namespace nerova::stdx::chans::internal
