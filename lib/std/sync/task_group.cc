#include "lib/std/sync/task_group.h"

#include <exception>
#include <string>

#include "lib/std/sync/fatal_internal.h"

namespace nerova::stdx::sync {

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(context::WithCancel(parent)) {}

TaskGroup::TaskGroup(context::CancelableContext group) : ctx_(std::move(group.ctx)), cancel_(std::move(group.cancel)) {}

TaskGroup::~TaskGroup() {
  cancel_();
  static_cast<void>(Wait());
}

void TaskGroup::SetLimit(int n) {
  if (n == 0) {
    internal::Fatal("task group: a limit of zero would block every task");
  }
  std::lock_guard lock(mu_);
  limit_ = n;
  cv_.notify_all();
}

void TaskGroup::Start(Task task) {
  JoinFinished();
  std::optional<Error> failed;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return limit_ < 0 || running_ < limit_; });
    ++running_;
    const auto self = threads_.emplace(threads_.end());
    try {
      // Assigned under mu_, so whoever later joins this entry finds the thread in it.
      *self = std::jthread([this, task = std::move(task), self] { Run(task, self); });
      return;
    } catch (const std::exception& e) {  // std::system_error when no thread is left
      threads_.erase(self);
      --running_;
      cv_.notify_all();
      failed = Error::New(std::string("starting a task: ") + e.what());
    }
  }
  Record(std::move(*failed));
}

void TaskGroup::Run(const Task& task, ThreadList::iterator self) {
  Result<void> result;
  try {
    result = task(ctx_);
  } catch (const std::exception& e) {
    result = Error::New(std::string("task failed with an exception: ") + e.what());
  } catch (...) {
    result = Error::New("task failed with an exception of unknown type");
  }
  // The group's context is cancelled before the task counts as returned, so Wait never
  // returns ahead of the cancellation.
  Record(std::move(result));
  std::lock_guard lock(mu_);
  --running_;
  finished_.push_back(self);
  cv_.notify_all();
}

void TaskGroup::Record(Result<void> result) {
  if (result) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (firstError_) {
      return;
    }
    firstError_ = std::move(result).error();
  }
  cancel_();  // outside mu_: it runs the context's OnDone callbacks
}

void TaskGroup::JoinFinished() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    for (const ThreadList::iterator& entry : finished_) {
      done.push_back(std::move(*entry));
      threads_.erase(entry);
    }
    finished_.clear();
  }
  for (std::jthread& thread : done) {
    thread.join();
  }
}

Result<void> TaskGroup::Wait() {
  std::vector<std::jthread> done;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
    // Every thread listed has returned from its task; only their exit is left to wait for.
    for (std::jthread& thread : threads_) {
      done.push_back(std::move(thread));
    }
    threads_.clear();
    finished_.clear();
  }
  for (std::jthread& thread : done) {
    thread.join();
  }
  cancel_();
  std::lock_guard lock(mu_);
  if (firstError_) {
    return *firstError_;
  }
  return Ok();
}

}  // namespace nerova::stdx::sync
