#pragma once
// platform/os/signals.h: SIGINT and SIGTERM as values, for commands that stop in order.
//
//   os::ShutdownSignals signals;                  // handlers installed from here
//   chans::Select().Recv(signals.C(), [](std::optional<int> sig) { ... }).Wait();
//   RunUntil(signals.Ctx());                      // or: a context the first signal cancels
//   signals.Stop();                               // the previous dispositions again
//
// A handler and a pipe, so that a signal reaches the watcher whichever thread the kernel picks,
// threads started before included. The constructing thread blocks both signals until Stop (so
// do the threads it starts meanwhile, which inherit the block): the kernel then hands them to
// the watcher rather than to a task deep in a long call. Make it before the tasks it should
// stop, and Stop it (or destroy it) on the thread that made it. One instance at a time per
// process.

#include "lib/std/chans/channel.h"
#include "lib/std/context/context.h"

#include <memory>
#include <string>
#include <thread>

namespace nerova::platform::os {

class ShutdownSignals {
 public:
  ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;
  ~ShutdownSignals();

  /// Each signal is offered to this queue of one; one finding it full is dropped.
  stdx::chans::Channel<int> C() const { return queue_; }
  /// Cancelled by the first signal.
  const Context& Ctx() const { return ctx_.ctx; }

  /// Restores both signals' dispositions and ends the watcher; the queue and the context
  /// stay as they are.
  void Stop();

 private:
  void Watch();

  stdx::chans::Channel<int> queue_;
  stdx::context::CancelableContext ctx_;
  int fds_[2] = {-1, -1};
  struct Saved;                  // the dispositions found at construction
  std::unique_ptr<Saved> saved_;
  std::jthread watcher_;
};

/// A signal's name as Go prints an os.Signal: "terminated", "interrupt", "hangup", else
/// "SIG<abbreviation>" or "signal <n>".
std::string SignalName(int sig);

}  // namespace nerova::platform::os
