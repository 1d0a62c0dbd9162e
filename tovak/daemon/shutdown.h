#pragma once
// tovak/daemon/shutdown.h: how the agent ends.
//
//   BlockShutdownSignals      SIGTERM, SIGINT and SIGHUP blocked (first thing in main, before
//                             any thread starts, so every thread inherits it); SIGPIPE ignored
//   NotifyShutdownSignals     a task taking those signals with sigwait into a queue of one
//   ExitWithCustomRC          the flushed last line, then the process ends with a code
//   MonitorAndManageShutdown  waits for the first shutdown reason or signal and ends the process:
//                             129 (a restart request) for a configuration or encapsulation
//                             change, 2 s after the reason; 1 for the rest, after the same
//                             pause; SIGTERM and SIGINT at once
//   RemoteStopQueue           where the policy-sync binder is offered a wait group to mark
//                             once it has closed its listeners
//
//   BlockShutdownSignals();
//   ...
//   MonitorAndManageShutdown(failureReports, {binderStop});   // never returns

#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/sync/wait_group.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::daemon {

/// Reasons sent into the failure-report queue.
inline constexpr std::string_view kReasonConfigChanged = "config changed";
inline constexpr std::string_view kReasonEncapChanged = "encapsulation changed";

/// The exit code that asks whatever supervises the agent to start it again.
inline constexpr int kRestartExitCode = 129;

using FailureReportQueue = stdx::chans::Channel<std::string>;
using RemoteStopQueue = stdx::chans::Channel<std::shared_ptr<stdx::sync::WaitGroup>>;

/// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and so in every thread it starts
/// afterwards) and ignores SIGPIPE.
void BlockShutdownSignals();

/// Starts (once per process) the task that takes the blocked signals with sigwait and offers
/// each to a queue of one (a signal finding it full is dropped); returns that queue.
stdx::chans::Channel<int> NotifyShutdownSignals();

/// The name of a signal as the agent's lines print it: "terminated", "interrupt", "hangup".
std::string SignalName(int sig);

/// Logs message at info with the field rc and a flush, then ends the process with rc.
[[noreturn]] void ExitWithCustomRC(int rc, std::string_view message);

/// Waits for the first reason or signal and ends the process; clock times the 2 s pause.
[[noreturn]] void MonitorAndManageShutdown(FailureReportQueue failureReportChan,
                                           std::vector<RemoteStopQueue> remoteStopQueues,
                                           stdx::clock::Clock& clock = stdx::clock::RealClock());

}  // namespace nerova::tovak::daemon
