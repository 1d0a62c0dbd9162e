#pragma once
// tovak/daemon/run.h: the policy agent's main routine.
//
//   Run               builds every long-lived component of the agent in a fixed order,
//                     connects them by queues, starts their tasks and hands the calling task
//                     to the shutdown monitor; never returns
//   ResolveBuildInfo  the build information the agent reports: the executable's own, or,
//                     when that carries no version, the one Run was given
//   SimulateDataRace  three tasks incrementing one counter without holding it between the
//                     read and the store (a debug setting)
//   ConfigText        the whole configuration record as a log field shows it
//
//   BlockShutdownSignals();   // first thing in main, before any thread starts
//   Run("/etc/nerova/tovak.cfg", version, buildDate, gitRevision);
//
// The process ends through the shutdown monitor (129 for a restart, 1 otherwise), through a
// fatal line (1) or through the restart exit of the configuration loop (129). None of the
// tasks Run starts is stopped before the process exits.

#include "tovak/config/config.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace nerova::tovak::daemon {

/// What a build says about itself.
struct BuildInfo {
  std::string version;
  std::string buildDate;
  std::string gitRevision;

  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

/// built when it carries a version or given carries none; given otherwise.
BuildInfo ResolveBuildInfo(const BuildInfo& built, const BuildInfo& given);

/// Runs the agent; see the file comment.
[[noreturn]] void Run(const std::string& configFile, const std::string& version, const std::string& buildDate,
                      const std::string& gitRevision);

/// Starts three tasks that each loop for ever: read counter, sleep 1 ms, store the value read
/// plus one. The read and the store are separate relaxed accesses, so increments of different
/// tasks overwrite each other.
void SimulateDataRace(std::atomic<int64_t>& counter);

/// "&{Name:value ...}": every parameter in the record's order with its value, those whose names
/// look secret as "<redacted>".
std::string ConfigText(const config::Config& config);

}  // namespace nerova::tovak::daemon
