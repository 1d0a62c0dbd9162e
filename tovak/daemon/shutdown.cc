// tovak/daemon/shutdown.cc: the shutdown monitor, the signal task and the exits.

#include "tovak/daemon/shutdown.h"

#include "lib/std/chans/select.h"
#include "platform/log/log.h"
#include "platform/os/signals.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace nerova::tovak::daemon {

namespace log = platform::log;
namespace chans = stdx::chans;

namespace {

// The one set used both for the mask and for sigwait. They must match: a signal waited for but not
// blocked could take its default action before sigwait sees it.
sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  const sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

chans::Channel<int> NotifyShutdownSignals() {
  // Initialised on the first call only, so later callers share one queue and no second thread
  // competes in sigwait.
  static const chans::Channel<int> signals = [] {
    auto queue = chans::Channel<int>::Make(1);
    // Lives as long as the process: a blocked sigwait cannot be woken for a join.
    std::thread([queue] {
      const sigset_t set = ShutdownSignals();
      for (;;) {
        int sig = 0;
        // A failed sigwait queues nothing and the loop simply waits again.
        if (sigwait(&set, &sig) == 0) {
          (void)queue.TrySend(sig);
        }
      }
    }).detach();
    return queue;
  }();
  return signals;
}

std::string SignalName(int sig) { return platform::os::SignalName(sig); }

void ExitWithCustomRC(int rc, std::string_view message) {
  // The rc line is the log's last: other tasks' lines from here on are dropped.
  log::StandardLogger().LogFinal([&] { log::WithFields({{"rc", rc}, {"__flush__", true}}).Info(message); });
  log::StandardLogger().Exit(rc);
  std::_Exit(rc);  // an exit function that returned (tests only) still ends the process
}

void MonitorAndManageShutdown(FailureReportQueue failureReportChan, std::vector<RemoteStopQueue> remoteStopQueues,
                              stdx::clock::Clock& clock) {
  // The signals must already be blocked in this thread, because the task started here inherits its
  // mask.
  const chans::Channel<int> signals = NotifyShutdownSignals();
  std::thread([] { log::Info("No driver process to monitor"); }).detach();

  std::string reason;
  bool fatalShutdown = false;
  // Takes whichever comes first. A closed report queue yields an empty reason, which matches
  // neither restart reason below and so ends in the plain fatal exit after the pause.
  chans::Select()
      .Recv(failureReportChan, [&](std::optional<std::string> r) { reason = r.value_or(""); })
      .Recv(signals,
            [&](std::optional<int> sig) {
              if (sig == SIGHUP) {
                log::Warn("Received a SIGHUP, treating as a request to reload config");
                // Borrowing this reason sends SIGHUP down the restart path: no fatal flag, the 2 s
                // pause, then exit code 129.
                reason = std::string(kReasonConfigChanged);
              } else {
                reason = "Received OS signal " + SignalName(sig.value_or(0));
                fatalShutdown = true;
              }
            })
      .Wait();

  const log::Entry logCxt = log::WithField("reason", reason);
  logCxt.Warn("Tovak is shutting down");

  // Keeps receiving so that later reports are logged and dropped; the first reason stays the one
  // that decides the exit.
  std::thread([failureReportChan] {
    while (auto further = failureReportChan.Recv()) {
      log::WithField("reason", *further).Info("Shutdown request received while already shutting down, ignoring.");
    }
  }).detach();

  auto stopped = std::make_shared<stdx::sync::WaitGroup>();
  for (const RemoteStopQueue& queue : remoteStopQueues) {
    // Counted before the offer, since the receiver may mark the group as soon as it has it. With
    // two queues, one of them full, the count goes 1, 2, 1 and the wait is for a single mark.
    stopped->Add(1);
    if (!queue.TrySend(stopped)) {
      stopped->Add(-1);
    }
  }
  // No time limit applies, even after SIGTERM, so whoever accepts the group must mark it.
  stopped->Wait();

  if (fatalShutdown) {
    logCxt.Fatal("Exiting immediately");
  }
  logCxt.Info("Sleeping to avoid tight restart loop.");
  // The pause runs on its own thread so that this one can still react to signals. Capturing clock
  // by reference holds because this function never returns to its caller.
  std::thread([&clock, reason, logCxt] {
    (void)clock.After(std::chrono::seconds(2)).Recv();
    if (reason == kReasonConfigChanged) {
      ExitWithCustomRC(kRestartExitCode, "Exiting for config change");
    } else if (reason == kReasonEncapChanged) {
      ExitWithCustomRC(kRestartExitCode, "Exiting for encapsulation change");
    }
    logCxt.Fatal("Exiting.");
  }).detach();

  // During the pause SIGHUP changes nothing, while SIGTERM or SIGINT cuts it short.
  for (;;) {
    const std::optional<int> sig = signals.Recv();
    if (sig == SIGHUP) {
      logCxt.Warn("Ignoring SIGHUP because we're already shutting down");
      continue;
    }
    logCxt.WithField("signal", SignalName(sig.value_or(0))).Fatal("Signal received while shutting down, exiting immediately");
  }
}

}  // namespace nerova::tovak::daemon
