#pragma once
// confd/pkg/config/config.h: the template daemon's settings and its log level.
//
//   Config          the daemon's configuration record
//   InitConfig      defaults, the fan-out cache settings from the environment, then the TOML
//                   file at the host path of "/etc/confd/confd.toml", then the log level
//   SetLogLevel     the process-wide log level from a level name (info for unknown names)
//   ProcessValues   the values read once, at process start (NODENAME)
//
//   NEROVA_TRY(Config config, InitConfig());
//   config.confDir = confdirFlag;   // the daemon command's options win over the file
//
// The environment and the host path go through the winutils::Host each call takes.

#include "lib/std/errors/errors.h"
#include "lib/winutils/winutils.h"
#include "platform/os/env.h"
#include "vunda/pkg/syncclientutils/syncclientutils.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::confd::config {

/// The file the settings are read from, before the host path is applied.
inline constexpr char kConfigFile[] = "/etc/confd/confd.toml";

/// The daemon's settings. The TOML keys of each member are given in its comment; keys match
/// in any letter case, and those the record does not know are ignored.
struct Config {
  /// "confdir": the root of the resource and template folders. Starts as the host path of
  /// "/etc/confd"; the daemon command always replaces it.
  std::string confDir;
  /// "interval": read but used by nothing.
  int64_t interval = 600;
  /// "noop": render and compare only.
  bool noop = false;
  /// "prefix": when non-empty, replaces the key prefix of every template resource.
  std::string prefix;
  /// "sync-only": replace destination files without running check and reload commands.
  bool syncOnly = false;
  /// "nerovaconfig": the datastore client configuration file; empty means the environment.
  std::string nerovaConfig;
  /// "onetime": one render pass, then exit (the daemon command always replaces it).
  bool onetime = false;
  /// "keep-stage-file": stage files are not removed (the daemon command always replaces it).
  bool keepStageFile = false;
  /// The table "Vunda", its keys the member names of VundaConfig ("Addr", "ReadTimeout", ...)
  /// in any letter case, durations as Go duration text or integer nanoseconds. Starts as
  /// ReadVundaConfig with the prefixes "CONFD_", "TOVAK_", "NEROVA_".
  vunda::syncclientutils::VundaConfig vunda;
};

/// The settings: the initial values, the fan-out cache variables, then the file (when its
/// host path exists: any status other than "does not exist" counts as existing); then the log
/// level from BGP_LOGSEVERITYSCREEN, "info" when that is empty. A file that cannot be read or
/// does not decode (syntax, or a value of the wrong type, named by its key) is an error.
Result<Config> InitConfig(const winutils::Host& host = {});

/// Sets the process-wide log level: panic, fatal, error, warn, warning, info, debug or trace
/// in any letter case. Any other text sets info and logs "Failed to parse log level,
/// defaulting to INFO" (warning level, fields error and level).
void SetLogLevel(std::string_view level);

/// The values the daemon reads once, when the process starts.
struct ProcessValues {
  /// NODENAME: this node's name.
  std::string nodeName;
};

/// The values as env holds them now.
ProcessValues ReadProcessValues(const platform::os::Env& env);

/// The process's own values, read from its environment by the first call (which the daemon
/// makes at start-up); every later call returns the same snapshot.
const ProcessValues& StartupValues();

}  // namespace nerova::confd::config
