#pragma once
// node/pkg/state/state.h: what every node command shares of the node's own state.
//
//   FixedPaths          the node's fixed paths (in-process tests replace them)
//   Terminate           "Terminating" at warning level, then the process ends with 1
//   DetermineNodeName   NODENAME, the node name file, HOSTNAME, the host's name
//   NodenameFromFile    the node name file's content ("" when there is none)
//   WriteNodeConfig     writes the node name file (mode 0644)
//   SaveShutdownTimestamp / RemoveShutdownTimestampFile   the shutdown timestamp file
//   IsIPv4String / IsIPv6String   which family an address text belongs to
//   ConfigureLogging    the early log level from NEROVA_STARTUP_LOGLEVEL
//
//   std::string node = DetermineNodeName();      // never empty: Terminate when nothing names it
//   WriteNodeConfig(node);                       // the CNI plugin and the other commands read it
//
// The node name file is NEROVA_NODENAME_FILE, else FixedPaths::nodenameFile, and is read whole,
// untrimmed (a line feed at its end is part of the name). The shutdown timestamp file is
// NEROVA_SHUTDOWN_TIMESTAMP_FILE, else FixedPaths::shutdownTimestampFile. On a host other than
// Windows the default paths "c:\NerovaWindows\..." are relative file names in the working folder.
//
// Everything runs on the caller's thread and logs through the process logger.

#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "platform/os/env.h"
#include "platform/os/hostname.h"

#include <functional>
#include <string>
#include <string_view>

namespace nerova::node::state {

/// The node commands' fixed paths, as the system uses them.
struct FixedPaths {
  /// The node name file when NEROVA_NODENAME_FILE is unset or empty.
  std::string nodenameFile = "c:\\NerovaWindows\\nodename";
  /// The shutdown timestamp file when NEROVA_SHUTDOWN_TIMESTAMP_FILE is unset or empty.
  std::string shutdownTimestampFile = "c:\\NerovaWindows\\shutdownTS";
  /// The host folders hostpath-init prepares.
  std::string libDir = "/var/lib/nerova/";
  std::string runDir = "/var/run/nerova/";
  std::string logDir = "/var/log/nerova/";
  std::string cniLogDir = "/var/log/nerova/cni";
  /// The routing daemon's control sockets: "bird.ctl" and "bird6.ctl" in the first folder, else
  /// in the second.
  std::string birdSocketDir = "/var/run/nerova/";
  std::string birdFallbackSocketDir = "/var/run/bird/";
  /// The node name file whose age the BIRD readiness checks read (always this one, whatever
  /// NEROVA_NODENAME_FILE says).
  std::string healthNodenameFile = "/var/lib/nerova/nodename";
  /// The folder of the supervised services the liveness checks ask sv about.
  std::string serviceDir = "/etc/service/enabled/";
  /// The routing daemon's command-line client.
  std::string birdcl = "/bin/birdcl";
};

/// The paths in use: FixedPaths{} unless a test replaced them.
const FixedPaths& Paths();
/// Replaces the paths in use (single-threaded test set-up only).
void SetPathsForTest(FixedPaths paths);

/// Logs "Terminating" at warning level and ends the process with 1 through the exit hook.
/// Returns only when a test's hook does.
void Terminate();
/// Ends the process with code through the exit hook, for the node commands' other exits.
/// Returns only when a test's hook does.
void Exit(int code);
/// Replaces the exit hook (the process exit after flushing stdio by default); nullptr restores it.
void SetExitHookForTest(std::function<void(int)> exit);

/// The node's name, from the first of these that gives a non-empty one: NODENAME (trimmed),
/// the node name file, HOSTNAME (trimmed, lower case), the host's name (trimmed, lower case).
/// Logs where it came from; calls Terminate when the host's name cannot be had.
std::string DetermineNodeName(const platform::os::Env& env = platform::os::ProcessEnv(),
                              const platform::os::HostNameSource& host = platform::os::SystemHostName());

/// The node name file's whole content, or "" when no file is there; Terminate when it exists but
/// cannot be read.
std::string NodenameFromFile(const platform::os::Env& env = platform::os::ProcessEnv());

/// Replaces the node name file's content with name (mode 0644, never half-written); Terminate
/// when it cannot be written.
void WriteNodeConfig(std::string_view name, const platform::os::Env& env = platform::os::ProcessEnv());

/// Writes the clock's time, RFC 3339 in UTC to the second, as the shutdown timestamp file
/// (mode 0644). The error when it cannot be written (also logged).
Result<void> SaveShutdownTimestamp(const platform::os::Env& env = platform::os::ProcessEnv(),
                                   const stdx::clock::Clock& clock = stdx::clock::RealClock());

/// Removes the shutdown timestamp file; success without a word when there is none. The error
/// when it cannot be removed (also logged).
Result<void> RemoveShutdownTimestampFile(const platform::os::Env& env = platform::os::ProcessEnv());

/// Whether text is an address with an IPv4 form (dotted IPv4, or IPv4-mapped IPv6 text).
bool IsIPv4String(std::string_view text);
/// Whether text is an address without an IPv4 form.
bool IsIPv6String(std::string_view text);

/// Sets the process logger's level from NEROVA_STARTUP_LOGLEVEL when it is not empty (a level
/// name in any letter case; info, with an error line, for one that is not), and logs the level.
void ConfigureLogging(const platform::os::Env& env = platform::os::ProcessEnv());

}  // namespace nerova::node::state
