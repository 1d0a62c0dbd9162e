#pragma once
// lib/std/chans/select.h: wait for the first of several channel operations, contexts and
// stop tokens, as Go's select statement does.
//
//   size_t taken = chans::Select()
//       .Recv(events, [&](std::optional<Event> ev) { ... })   // empty: events is closed
//       .Recv(ticker->C(), [&](std::optional<MonoTime>) { Flush(); })
//       .Send(out, update, [&](bool sent) { ... })            // false: out is closed
//       .Done(ctx, [&] { stopping = true; })
//       .Wait();
//
// Wait completes exactly one case, runs that case's function (with no lock held) and
// returns the case's index in the order the cases were added. When several cases are
// ready, one is chosen uniformly at random. With a Default case, Wait never blocks: the
// default runs when no other case is ready. Without one, Wait blocks until a case is
// ready; a Select with no case that can ever become ready (only nil channels, contexts
// that never end) blocks forever.
//
// Cases: a receive is ready when the channel has a value or is closed (the function then
// gets an empty optional); a send is ready when the channel can take the value now or is
// closed (the function then gets false and the value is dropped); a nil channel is never
// ready; Done is ready once its context has ended, Stopped once stop is requested.
//
// A Select is built, waited on once, and dropped. It holds copies of its channels' handles.

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "lib/std/chans/channel.h"
#include "lib/std/chans/channel_internal.h"
#include "lib/std/context/context.h"

namespace nerova::stdx::chans {

namespace internal {

/// One channel case of a Select; every call but Run is made under Mutex().
class ChannelCase {
 public:
  virtual ~ChannelCase() = default;
  /// The channel's mutex; null for a nil channel, which is never ready.
  virtual std::mutex* Mutex() const = 0;
  /// Completes the case now if it can; *wake is set to a peer to wake after unlocking.
  virtual bool Poll(WaitSync*& wake) = 0;
  virtual void Enqueue(WaitSync* sync, int index) = 0;
  virtual void Dequeue() = 0;
  /// After the case won, with no lock held: runs the function with the outcome.
  virtual void Run() = 0;
};

template <class T, class F>
class RecvCase final : public ChannelCase {
 public:
  RecvCase(std::shared_ptr<ChanState<T>> state, F fn) : state_(std::move(state)), fn_(std::move(fn)) {}

  std::mutex* Mutex() const override { return state_ ? &state_->mu : nullptr; }
  bool Poll(WaitSync*& wake) override { return state_->TryRecvLocked(value_, wake) != Ready::kNo; }
  void Enqueue(WaitSync* sync, int index) override {
    self_.sync = sync;
    self_.index = index;
    self_.recvSlot = &value_;
    state_->receivers.PushBack(&self_);
  }
  void Dequeue() override { state_->receivers.Remove(&self_); }
  void Run() override { fn_(std::move(value_)); }

 private:
  std::shared_ptr<ChanState<T>> state_;
  F fn_;
  std::optional<T> value_;
  Waiter<T> self_;
};

template <class T, class F>
class SendCase final : public ChannelCase {
 public:
  SendCase(std::shared_ptr<ChanState<T>> state, T value, F fn)
      : state_(std::move(state)), value_(std::move(value)), fn_(std::move(fn)) {}

  std::mutex* Mutex() const override { return state_ ? &state_->mu : nullptr; }
  bool Poll(WaitSync*& wake) override {
    switch (state_->TrySendLocked(value_, wake)) {
      case Ready::kNo:
        return false;
      case Ready::kDone:
        sent_ = true;
        return true;
      case Ready::kClosed:
        sent_ = false;
        return true;
    }
    return false;
  }
  void Enqueue(WaitSync* sync, int index) override {
    self_.sync = sync;
    self_.index = index;
    self_.sendValue = &value_;
    state_->senders.PushBack(&self_);
  }
  void Dequeue() override { state_->senders.Remove(&self_); }
  void Run() override { fn_(sent_.value_or(!self_.closed)); }

 private:
  std::shared_ptr<ChanState<T>> state_;
  T value_;
  F fn_;
  std::optional<bool> sent_;  // set when Poll completed the case
  Waiter<T> self_;
};

}  // namespace internal

class Select {
 public:
  Select() { cases_.reserve(4); }
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  /// A receive from ch; fn gets the value, or an empty optional when ch is closed.
  template <class T, class F>
    requires std::invocable<F&, std::optional<T>>
  Select& Recv(const Channel<T>& ch, F fn) {
    AddChannel(std::make_unique<internal::RecvCase<T, F>>(ch.state_, std::move(fn)));
    return *this;
  }
  /// A receive whose value is dropped.
  template <class T>
  Select& Recv(const Channel<T>& ch) {
    return Recv(ch, [](std::optional<T>) {});
  }
  /// A send of value (copied or moved into the Select now) to ch; fn gets false when ch
  /// is closed.
  template <class T, class U, class F>
    requires std::constructible_from<T, U&&> && std::invocable<F&, bool>
  Select& Send(const Channel<T>& ch, U&& value, F fn) {
    AddChannel(std::make_unique<internal::SendCase<T, F>>(ch.state_, T(std::forward<U>(value)), std::move(fn)));
    return *this;
  }
  template <class T, class U>
    requires std::constructible_from<T, U&&>
  Select& Send(const Channel<T>& ch, U&& value) {
    return Send(ch, std::forward<U>(value), [](bool) {});
  }
  /// Ready once ctx has ended.
  Select& Done(const Context& ctx, std::function<void()> fn = nullptr);
  /// Ready once stop is requested on token; a token without a stop state is never ready.
  Select& Stopped(std::stop_token token, std::function<void()> fn = nullptr);
  /// Taken when no other case is ready; makes Wait non-blocking.
  Select& Default(std::function<void()> fn = nullptr);

  /// Completes one case, runs its function and returns its index (see the file comment).
  std::size_t Wait();

 private:
  enum class Kind { kChannel, kContext, kStop, kDefault };
  struct Case {
    Kind kind = Kind::kDefault;
    std::unique_ptr<internal::ChannelCase> channel;
    std::optional<Context> ctx;
    std::stop_token token;
    std::function<void()> fn;
  };

  void AddChannel(std::unique_ptr<internal::ChannelCase> c);
  std::size_t Finish(int index);

  std::vector<Case> cases_;
  bool waited_ = false;
};

}  // namespace nerova::stdx::chans
