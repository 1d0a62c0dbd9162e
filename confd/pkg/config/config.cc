/*
 * Builds one Config from defaults, environment variables and an optional TOML file, each later
 * layer overwriting what the earlier ones set. Two static tables tie TOML keys to members, and
 * InitConfig decodes the file through them straight into the record before it sets the log level.
 * Trouble with the file is returned as an error, while an unknown log level only causes a warning.
 * The node name is kept apart from Config, in a snapshot taken once per process.
 */
#include "confd/pkg/config/config.h"

#include "confd/pkg/tomldecode/tomldecode.h"
#include "platform/log/log.h"
#include "platform/os/file.h"
#include "platform/os/host_files.h"

#include <cerrno>

namespace nerova::confd::config {
namespace {

namespace log = platform::log;
using vunda::syncclientutils::VundaConfig;

// VundaConfig's keys are its member names as the fan-out cache settings spell them.
const tomldecode::Fields<VundaConfig>& VundaFields() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const auto fields = tomldecode::Fields<VundaConfig>()
                                 .Text("Addr", &VundaConfig::addr)
                                 .Text("K8sServiceName", &VundaConfig::k8sServiceName)
                                 .Text("K8sNamespace", &VundaConfig::k8sNamespace)
                                 .Duration("ReadTimeout", &VundaConfig::readTimeout)
                                 .Duration("WriteTimeout", &VundaConfig::writeTimeout)
                                 .Text("KeyFile", &VundaConfig::keyFile)
                                 .Text("CertFile", &VundaConfig::certFile)
                                 .Text("CAFile", &VundaConfig::caFile)
                                 .Text("CN", &VundaConfig::cn)
                                 .Text("URISAN", &VundaConfig::uriSAN);
  return fields;
}

const tomldecode::Fields<Config>& ConfigFields() {
  // A new Config member is read from the file only once it has an entry here; the Vunda table
  // nests the fields above.
  static const auto fields = tomldecode::Fields<Config>()
                                 .Text("confdir", &Config::confDir)
                                 .Int("interval", &Config::interval)
                                 .Bool("noop", &Config::noop)
                                 .Text("prefix", &Config::prefix)
                                 .Bool("sync-only", &Config::syncOnly)
                                 .Text("nerovaconfig", &Config::nerovaConfig)
                                 .Bool("onetime", &Config::onetime)
                                 .Bool("keep-stage-file", &Config::keepStageFile)
                                 .Table("Vunda", &Config::vunda, VundaFields());
  return fields;
}

// Anything but a clear "does not exist" counts as a file to read, so that an unreadable one
// fails loudly instead of being skipped.
bool ConfigFileExists(const std::string& path) {
  auto status = platform::os::Stat(path);
  if (status) {
    return true;
  }
  const auto* pathErr = errors::As<platform::os::PathError>(status.error());
  // ENOENT gives false and the file is skipped. EACCES, or an error that is no PathError, gives
  // true, so ReadFile runs next and its failure reaches the caller.
  return pathErr == nullptr || pathErr->ErrnoValue() != ENOENT;
}

}  // namespace

Result<Config> InitConfig(const winutils::Host& host) {
  const std::string path = winutils::GetHostPath(kConfigFile, host);
  const bool haveFile = ConfigFileExists(path);

  Config config;
  config.confDir = winutils::GetHostPath("/etc/confd", host);
  // Must come before the decoding, which replaces only the members the file names: an address from
  // the environment survives a file without "Addr".
  config.vunda = vunda::syncclientutils::ReadVundaConfig({"CONFD_", "TOVAK_", "NEROVA_"}, host);

  if (haveFile) {
    log::Info("Loading " + path);
    NEROVA_TRY(std::string text, platform::os::ReadFile(path));
    NEROVA_CHECK(tomldecode::Decode(text, path, ConfigFields(), config));
  } else {
    log::Info("Skipping confd config file.");
  }

  // Reached only when the file was absent or decoded well, so a failed call leaves the log level
  // as it was. The loading and skipping messages above are still filtered by the previous level.
  std::string level = host.env->Get("BGP_LOGSEVERITYSCREEN");
  SetLogLevel(level.empty() ? "info" : level);
  return config;
}

void SetLogLevel(std::string_view level) {
  auto parsed = log::ParseLevel(level);
  if (!parsed) {
    // Set before the warning is logged, so that a stricter earlier level such as error can't
    // suppress it.
    log::SetLevel(log::Level::kInfo);
    log::WithFields({{"error", parsed.error()}, {"level", level}}).Warn("Failed to parse log level, defaulting to INFO");
    return;
  }
  log::SetLevel(*parsed);
}

ProcessValues ReadProcessValues(const platform::os::Env& env) { return ProcessValues{.nodeName = env.Get("NODENAME")}; }

const ProcessValues& StartupValues() {
  // Initialised once even when several threads make the first call together; a NODENAME changed
  // afterwards is not seen.
  static const ProcessValues values = ReadProcessValues(platform::os::ProcessEnv());
  return values;
}

}  // namespace nerova::confd::config
