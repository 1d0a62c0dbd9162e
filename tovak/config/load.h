#pragma once
// tovak/config/load.h: the agent's two local sources of raw parameter texts, the environment
// and the configuration file.
//
//   RawMap env = LoadConfigFromEnvironment(platform::os::ProcessEnv().Environ());
//   NEROVA_TRY(std::optional<RawMap> file, LoadConfigFile("/etc/nerova/tovak.cfg"));
//
// The environment gives the variables whose names begin with "tovak_" in any letter case, each
// under the lower-cased rest of its name. The file is INI text:
//
//   ; a comment (also "#")
//   LogSeverityScreen = INFO
//   [any section]
//   EtcdEndpoints = http://10.0.0.1:2379 ; a comment after a blank
//
// Section names play no part: every key of every section is a parameter name (as written), and
// a key given again in a later section wins, with a warning. Within one section the last value
// of a key wins. A name and its value are separated by the first "=" or ":", and both are
// trimmed of blanks; a ";" after a blank starts a comment. Values whose names IsSensitiveParam
// flags are logged as "<redacted>".

#include "lib/std/errors/errors.h"
#include "tovak/config/config.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nerova::tovak::config {

/// The agent's variables of an environment given as "NAME=value" entries; entries without "="
/// are skipped with a warning, and a later entry replaces an earlier one of the same name.
RawMap LoadConfigFromEnvironment(std::span<const std::string> environ);

/// The raw texts of the INI file at path; no map and no error when the file does not exist.
/// A read failure is returned as it is; a syntax error is logged and returned.
Result<std::optional<RawMap>> LoadConfigFile(std::string_view path);

/// The raw texts of INI text, or the first syntax error ("line <n>: <reason>"; a NUL byte is
/// one). Nothing is returned from text with an error.
Result<RawMap> LoadConfigFileData(std::string_view data);

}  // namespace nerova::tovak::config
