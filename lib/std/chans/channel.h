#pragma once
// lib/std/chans/channel.h: Go-style channels between tasks.
//
//   Channel<T>   a cheap, copyable handle to one channel: unbuffered (capacity 0, a true
//                hand-over), buffered, or unbounded; closable; blocking, context-bound and
//                non-blocking sends and receives. A default-built handle is nil.
//   Status       what a send or receive came to, for callers that must tell a closed
//                channel from an ended context.
//
//   auto events = chans::Channel<Event>::Make(100);
//   std::jthread producer([events](std::stop_token) { events.Send(Event{}); events.Close(); });
//   while (auto ev = events.Recv(ctx)) { Handle(*ev); }   // ends when closed and drained,
//                                                         // or when ctx ends
//
// Lifetimes: every copy of a handle shares the channel, which lives as long as the last
// copy or the last operation blocked on it. Give each task its own copy; one handle object
// may be used from several threads at once as long as none assigns to or destroys it.
//
// Closing: Close wakes every blocked receiver and sender. Receivers drain what is buffered
// and then see the channel closed. A send on a closed channel is refused (false or
// Status::kClosed, the value stays with the caller) rather than being an error of the
// program. Closing twice, or closing a nil channel, does nothing.
//
// A nil channel is never ready: its Try operations fail, and its blocking operations wait
// for their context to end (forever without one), as in Go.
//
// Values: a send given an rvalue of T moves from it only when the value was accepted, so a
// refused move-only value can be retried; any other argument is first copied into a T.

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/std/chans/channel_internal.h"
#include "lib/std/context/context.h"

namespace nerova::stdx::chans {

/// How a send or receive ended.
enum class Status {
  kOk,        // the value was sent or received
  kClosed,    // the channel is closed (and, for a receive, drained)
  kCanceled,  // the context had ended, or ended while waiting; nothing was transferred
  kNotReady,  // a non-blocking attempt found no room, no value or no partner
};

/// A receive's outcome: value is set exactly when status is Status::kOk.
template <class T>
struct Received {
  Status status = Status::kNotReady;
  std::optional<T> value;
};

class Select;

template <class T>
class Channel {
 public:
  /// A nil channel: never ready (see the file comment).
  Channel() = default;

  /// A channel buffering up to capacity values; 0 makes every send a hand-over that
  /// returns only once a receiver took the value.
  static Channel Make(std::size_t capacity) { return Channel(std::make_shared<internal::ChanState<T>>(capacity)); }
  /// A channel whose sends never wait.
  static Channel MakeUnbounded() { return Make(internal::kUnboundedCapacity); }

  /// Blocks until the value is buffered or handed over; false when the channel is closed
  /// (before or while waiting).
  template <class U>
    requires std::constructible_from<T, U&&>
  bool Send(U&& value) const {
    return SendForwarded(std::forward<U>(value), nullptr, true) == Status::kOk;
  }
  /// As Send, but gives up with false once ctx has ended; an ended ctx wins over a ready
  /// channel, so nothing is sent under a context that has already ended.
  template <class U>
    requires std::constructible_from<T, U&&>
  bool Send(U&& value, const Context& ctx) const {
    return SendForwarded(std::forward<U>(value), &ctx, true) == Status::kOk;
  }
  /// As Send(value, ctx), telling kClosed from kCanceled.
  template <class U>
    requires std::constructible_from<T, U&&>
  Status SendWithStatus(U&& value, const Context& ctx) const {
    return SendForwarded(std::forward<U>(value), &ctx, true);
  }
  /// Sends only when that needs no wait: room in the buffer, or (capacity 0) a receiver
  /// already waiting. False when it would wait or the channel is closed.
  template <class U>
    requires std::constructible_from<T, U&&>
  bool TrySend(U&& value) const {
    return SendForwarded(std::forward<U>(value), nullptr, false) == Status::kOk;
  }

  /// Blocks for the next value; empty once the channel is closed and drained.
  std::optional<T> Recv() const {
    std::optional<T> out;
    RecvImpl(out, nullptr, true);
    return out;
  }
  /// As Recv, but also empty once ctx has ended (an ended ctx wins over a ready value).
  /// RecvWithStatus tells the two apart.
  std::optional<T> Recv(const Context& ctx) const {
    std::optional<T> out;
    RecvImpl(out, &ctx, true);
    return out;
  }
  /// As Recv(ctx), with the reason when no value came: kClosed or kCanceled.
  Received<T> RecvWithStatus(const Context& ctx) const {
    Received<T> r;
    r.status = RecvImpl(r.value, &ctx, true);
    return r;
  }
  /// The next value if one is there without waiting (buffered, or from a waiting sender).
  std::optional<T> TryRecv() const {
    std::optional<T> out;
    RecvImpl(out, nullptr, false);
    return out;
  }

  /// Closes the channel; true when this call closed it.
  bool Close() const;

  /// Values buffered now.
  std::size_t Len() const {
    if (!state_) {
      return 0;
    }
    std::lock_guard lock(state_->mu);
    return state_->buffer.size();
  }
  /// The capacity given to Make; SIZE_MAX for an unbounded channel; 0 for a nil one.
  std::size_t Cap() const { return state_ ? state_->capacity : 0; }
  bool IsNil() const { return state_ == nullptr; }
  /// Blocked senders and receivers now, so tests can wait until a task has parked.
  std::size_t WaitingForTest() const {
    if (!state_) {
      return 0;
    }
    std::lock_guard lock(state_->mu);
    return state_->receivers.Count() + state_->senders.Count();
  }

 private:
  friend class Select;
  using State = internal::ChanState<T>;

  explicit Channel(std::shared_ptr<State> state) : state_(std::move(state)) {}

  template <class U>
  Status SendForwarded(U&& value, const Context* ctx, bool block) const {
    if constexpr (std::is_same_v<U, T>) {
      return SendImpl(value, ctx, block);  // an rvalue: moved from only when accepted
    } else {
      T copy(std::forward<U>(value));
      return SendImpl(copy, ctx, block);
    }
  }

  Status SendImpl(T& value, const Context* ctx, bool block) const;
  Status RecvImpl(std::optional<T>& out, const Context* ctx, bool block) const;
  // One send or receive: completes it at once when tryLocked can (under the channel's lock),
  // else, when block is set, queues a waiter on queue (bind points it at the value or slot)
  // and parks.
  template <class TryLocked, class Bind>
  Status Operate(const Context* ctx, bool block, internal::WaiterQueue<T> State::*queue, TryLocked tryLocked,
                 Bind bind) const;
  // Waits for self, queued on queue, to be completed by a peer, by Close or by ctx.
  Status Park(State& state, internal::WaitSync& sync, internal::Waiter<T>& self, internal::WaiterQueue<T>& queue,
              const Context* ctx) const;

  std::shared_ptr<State> state_;
};

namespace internal {
// The case index an ended context claims in a single Send or Recv.
inline constexpr int kContextCase = 1;
/// A blocking operation on a nil channel: waits for ctx to end (forever without one).
Status WaitNil(const Context* ctx);
}  // namespace internal

template <class T>
Status Channel<T>::SendImpl(T& value, const Context* ctx, bool block) const {
  return Operate(
      ctx, block, &State::senders,
      [&value](State& state, internal::WaitSync*& wake) { return state.TrySendLocked(value, wake); },
      [&value](internal::Waiter<T>& self) { self.sendValue = &value; });
}

template <class T>
Status Channel<T>::RecvImpl(std::optional<T>& out, const Context* ctx, bool block) const {
  return Operate(
      ctx, block, &State::receivers,
      [&out](State& state, internal::WaitSync*& wake) { return state.TryRecvLocked(out, wake); },
      [&out](internal::Waiter<T>& self) { self.recvSlot = &out; });
}

template <class T>
template <class TryLocked, class Bind>
Status Channel<T>::Operate(const Context* ctx, bool block, internal::WaiterQueue<T> State::*queue,
                           TryLocked tryLocked, Bind bind) const {
  if (ctx != nullptr && ctx->Done()) {
    return Status::kCanceled;
  }
  if (!state_) {
    return block ? internal::WaitNil(ctx) : Status::kNotReady;
  }
  internal::WaitSync* wake = nullptr;
  std::unique_lock lock(state_->mu);
  const internal::Ready ready = tryLocked(*state_, wake);
  if (ready != internal::Ready::kNo) {
    lock.unlock();
    if (wake != nullptr) {
      wake->Wake();
    }
    return ready == internal::Ready::kDone ? Status::kOk : Status::kClosed;
  }
  if (!block) {
    return Status::kNotReady;
  }
  // The wait holds its own reference: the channel outlives it even when the handle it was
  // called on (a timer's C(), say) is destroyed meanwhile.
  const std::shared_ptr<State> state = state_;
  internal::WaitSync sync;
  internal::Waiter<T> self;
  self.sync = &sync;
  bind(self);
  internal::WaiterQueue<T>& waiters = (*state).*queue;
  waiters.PushBack(&self);
  lock.unlock();
  return Park(*state, sync, self, waiters, ctx);
}

template <class T>
Status Channel<T>::Park(State& state, internal::WaitSync& sync, internal::Waiter<T>& self,
                        internal::WaiterQueue<T>& queue, const Context* ctx) const {
  context::Registration onDone;
  if (ctx != nullptr) {
    onDone = ctx->OnDone([&sync] {
      if (sync.TryWin(internal::kContextCase)) {
        sync.Wake();
      }
    });
  }
  sync.Wait();
  // Deregistering waits for a callback running on another thread, so sync outlives it.
  onDone = context::Registration();
  if (sync.Winner() == internal::kContextCase) {
    std::lock_guard lock(state.mu);
    queue.Remove(&self);
    return Status::kCanceled;
  }
  // A peer or Close completed self under the channel's mutex before waking us.
  return self.closed ? Status::kClosed : Status::kOk;
}

template <class T>
bool Channel<T>::Close() const {
  if (!state_) {
    return false;
  }
  std::vector<internal::WaitSync*> wakes;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->CloseLocked(wakes)) {
      return false;
    }
  }
  for (internal::WaitSync* sync : wakes) {
    sync->Wake();
  }
  return true;
}

}  // namespace nerova::stdx::chans

namespace nerova {
using stdx::chans::Channel;
}  // namespace nerova
