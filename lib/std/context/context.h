#pragma once
// lib/std/context/context.h: cancellation with deadlines, parent/child links and values.
//
//   Context                   a cheap, copyable handle; every long-running task takes one.
//   WithCancel / WithDeadline / WithTimeout
//                             a child that ends when its cancel function runs, its deadline
//                             passes, or its parent ends, whichever comes first.
//   WithValue / WithoutCancel request-scoped values; a detached child keeps the values only.
//
//   auto [ctx, cancel] = context::WithTimeout(parent, 5s);
//   auto stop = ctx.OnDone([&] { curl.Abort(); });   // a blocking call stops when ctx ends
//   if (ctx.WaitFor(1s)) return *ctx.Err();
//
// A context ends once, with Canceled() or DeadlineExceeded(); Err() is empty until then.
// Deadlines run on the steady clock. Tests that drive time by hand derive deadlines from
// their fake clock (lib/std/clock) instead.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "lib/std/errors/errors.h"

namespace nerova::stdx::context {

using SteadyTime = std::chrono::steady_clock::time_point;

/// The error of a context ended by its cancel function (or its parent's): "context canceled".
const Error& Canceled();
/// The error of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

/// Identifies one request-scoped value; compared by address, so declare keys once, statically.
template <class T>
struct ValueKey {
  const char* name;
};

namespace internal {
struct State;
}

/// A callback registered with OnDone; deregisters when destroyed. Destroying it waits for
/// the callback if it is running on another thread, so never destroy one while holding a
/// lock that the callback takes.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::unique_ptr<std::stop_callback<std::function<void()>>> cb) : cb_(std::move(cb)) {}
  Registration(Registration&&) = default;
  Registration& operator=(Registration&&) = default;

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

class Context {
 public:
  /// A context that never ends and holds no values.
  static Context Background();

  /// True once the context has ended. Never blocks.
  bool Done() const;
  /// Canceled() or DeadlineExceeded() once ended; empty before.
  std::optional<Error> Err() const;
  /// The earliest deadline of this context and its ancestors, if any.
  std::optional<SteadyTime> Deadline() const;

  /// Blocks until the context ends.
  void Wait() const;
  /// Blocks until the context ends or timeout passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  bool WaitUntil(SteadyTime until) const;

  /// Runs fn once when the context ends: at once, on this thread, when it already has;
  /// otherwise on the thread that ends it. fn must not block.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;
  /// For std::condition_variable_any::wait(lock, token, pred) and std::stop_callback.
  /// Stop is requested exactly when the context ends; a context that can never end has a
  /// token with stop_possible() false.
  std::stop_token StopToken() const;

  /// The value stored under key by this context or its nearest ancestor that has one.
  template <class T>
  const T* Value(const ValueKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<internal::State> state) : state_(std::move(state)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<internal::State> state_;
};

/// Ends its context with Canceled(). Idempotent; safe from any thread; a later call, or a
/// call after the deadline or the parent ended it, changes nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextAccess;
  CancelFunc(std::shared_ptr<internal::State> state, bool expire) : state_(std::move(state)), expire_(expire) {}
  std::shared_ptr<internal::State> state_;
  bool expire_ = false;  // ends the context with DeadlineExceeded() instead
};

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

CancelableContext WithCancel(const Context& parent);
/// Ends with DeadlineExceeded() at deadline (at once when it has passed).
CancelableContext WithDeadline(const Context& parent, SteadyTime deadline);
CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

struct ExpirableContext {
  Context ctx;
  CancelFunc cancel;  // ends it with Canceled()
  CancelFunc expire;  // ends it with DeadlineExceeded()
};
/// A child that reports deadline but arms no timer: whoever keeps the time (a clock driven
/// by hand in tests) runs expire when the deadline passes. Like WithDeadline, an earlier
/// deadline of an ancestor is the one reported.
ExpirableContext WithDeadlineExpiredBy(const Context& parent, SteadyTime deadline);

/// A child of parent that carries key's value; it ends when parent ends.
template <class T>
Context WithValue(const Context& parent, const ValueKey<T>& key, T value);
/// A context that has parent's values but never ends (for clean-up that must outlive its caller).
Context WithoutCancel(const Context& parent);

namespace internal {
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
}

template <class T>
Context WithValue(const Context& parent, const ValueKey<T>& key, T value) {
  return internal::WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace nerova::stdx::context

namespace nerova {
using stdx::context::CancelFunc;
using stdx::context::Context;
}  // namespace nerova
