#pragma once
// tovak/daemon/logging.h: the agent's final logging and its run-time tuning, once the
// configuration is loaded.
//
//   RegisterLogMetrics  the counters "tovak_logs_dropped" and "tovak_log_errors", registered
//                       with the process registry on the first call
//   ConfigureLogging    screen and file destinations behind the background hook; a log file
//                       that cannot be set up ends the process with its fatal line
//   TuneRuntime         the garbage-collection target, memory limit and processor count from
//                       the configuration, where the run time's own settings leave them open
//
//   RegisterLogMetrics();          // at process start
//   ConfigureLogging(config);      // after the configuration loop
//   TuneRuntime(config, platform::os::ProcessEnv(), ProcessRuntimeSettings());
//
// The file is opened once for appending and never rotated or reopened. Its folder is the text
// before the last forward slash (a path without one lives in the current folder).
//
// This build has no garbage collector: the run time's own settings are read from the
// environment variables GOGC, GOMEMLIMIT and GOMAXPROCS so the decisions and their lines stay
// as an operator knows them; the collection target and the memory limit are recorded, never
// enforced, and the processor count sizes the process's worker pools.

#include "lib/logrusr/background.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "tovak/config/config.h"

#include <cstdint>
#include <optional>
#include <string>

namespace nerova::tovak::daemon {

/// The two log counters, registered with the process registry.
struct LogMetrics {
  /// Lines the background hook dropped (handed to the hook).
  logrusr::CounterPtr logsDropped;
  /// Lines a destination dropped or failed to write (handed to every destination).
  logrusr::CounterPtr logErrors;
};
/// Registers the counters on the first call; later calls return the same pair.
const LogMetrics& RegisterLogMetrics();

/// The file destination of getFileDestination: made only when both the folder and the file
/// could be set up.
struct FileDestination {
  logrusr::DestinationPtr destination;
  std::optional<Error> dirErr;
  std::optional<Error> fileErr;
};
/// The folder of config.LogFilePath made (mode 0755, with parents), then the file opened.
FileDestination GetFileDestination(const config::Config& config, platform::log::Level level);
/// path opened for writing, appending, created with mode when missing.
Result<platform::log::WriterPtr> OpenLogFile(const std::string& path, int mode);
/// The folder part of a log file path: the text before the last forward slash, cleaned;
/// "." without one.
std::string LogFileDir(const std::string& path);

/// Replaces early logging with the configured destinations; a folder or file that cannot be
/// set up is fatal (after the hook is running, so the line reaches the screen).
void ConfigureLogging(const config::Config& config);

/// What the run time was tuned to.
struct RuntimeSettings {
  /// The collection target in percent; negative switches collection off.
  int64_t gcPercent = 100;
  /// The memory limit in bytes, when one is set.
  std::optional<int64_t> memoryLimitBytes;
  /// The processors worker pools are sized for.
  int processors = 1;
};
/// The process's settings; the processor count starts as the usable processors.
RuntimeSettings& ProcessRuntimeSettings();
/// The processor count worker pools size themselves by.
int RuntimeProcessors();

/// Tunes settings from config where env (GOGC, GOMEMLIMIT, GOMAXPROCS) leaves them open.
void TuneRuntime(const config::Config& config, const platform::os::Env& env, RuntimeSettings& settings);

}  // namespace nerova::tovak::daemon
