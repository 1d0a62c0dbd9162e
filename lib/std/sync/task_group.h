#pragma once
// lib/std/sync/task_group.h: a group of tasks, each on its own thread, where the first
// failure cancels the rest.
//
//   sync::TaskGroup group(ctx);
//   group.SetLimit(4);                                   // optional: at most 4 at a time
//   for (const Block& b : blocks) {
//     group.Go([&b](const Context& ctx) { return ReleaseBlock(ctx, b); });
//   }
//   if (auto done = group.Wait(); !done) return std::move(done).error();  // the first error
//
// Each task runs on a std::jthread and receives the group's context, a child of the parent
// given to the constructor. That context ends when a task first returns an error, when Wait
// returns, when the group is destroyed, or when the parent ends.

#include <concepts>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

namespace nerova::stdx::sync {

/// Runs tasks concurrently and keeps the first error. Go, SetLimit and Wait are safe from any
/// thread, tasks included (a task may start more tasks; with a limit set, a task that starts
/// one while every slot is taken by tasks doing the same waits for good).
///
/// Destroying the group cancels its context and then waits for every task, so no thread
/// outlives it; call Wait first to let the tasks run to their end and to get the error.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// The group's context, as handed to every task.
  const Context& Ctx() const { return ctx_; }

  /// At most n tasks run at once from now on; Go blocks while n are running. A negative n
  /// removes the limit (the default). Zero would block every Go for good and aborts.
  void SetLimit(int n);

  /// Starts fn on a thread of its own, after waiting for a free slot when a limit is set.
  /// fn takes the group's context (`Result<void>(const Context&)`) or nothing
  /// (`Result<void>()`). The first task to return an error (or to throw: the exception
  /// becomes an error) cancels the group's context. A thread that cannot be started counts
  /// as a task that failed with that error.
  template <class F>
    requires(std::invocable<std::decay_t<F>&, const Context&> || std::invocable<std::decay_t<F>&>)
  void Go(F&& fn) {
    using Fn = std::decay_t<F>;
    // Shared so that move-only callables fit into std::function.
    auto held = std::make_shared<Fn>(std::forward<F>(fn));
    if constexpr (std::invocable<Fn&, const Context&>) {
      static_assert(std::convertible_to<std::invoke_result_t<Fn&, const Context&>, Result<void>>,
                    "a task returns Result<void>");
      Start([held](const Context& ctx) -> Result<void> { return (*held)(ctx); });
    } else {
      static_assert(std::convertible_to<std::invoke_result_t<Fn&>, Result<void>>, "a task returns Result<void>");
      Start([held](const Context&) -> Result<void> { return (*held)(); });
    }
  }

  /// Waits until every task started so far has returned, cancels the group's context, and
  /// returns the first error, or Ok when none failed. Tasks started after Wait get a context
  /// that has already ended. A task must not call Wait on its own group (it would wait for
  /// itself).
  Result<void> Wait();

 private:
  using Task = std::function<Result<void>(const Context&)>;
  using ThreadList = std::list<std::jthread>;

  explicit TaskGroup(context::CancelableContext group);
  void Start(Task task);
  // Runs on the task's own thread.
  void Run(const Task& task, ThreadList::iterator self);
  void Record(Result<void> result);
  // Joins the threads of tasks that have returned, so that their resources go back early.
  void JoinFinished();

  Context ctx_;
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;                  // signalled whenever a task returns
  int limit_ = -1;                              // guarded by mu_
  int running_ = 0;                             // guarded by mu_
  std::optional<Error> firstError_;             // guarded by mu_
  ThreadList threads_;                          // guarded by mu_
  std::vector<ThreadList::iterator> finished_;  // guarded by mu_; entries of threads_ to join
};

}  // namespace nerova::stdx::sync
