/*
 * Collects raw parameter texts from the environment and an INI file, checks the resolved
 * configuration, and builds the datastore client settings from it. The loaders keep no state;
 * their maps reach a Config through UpdateFrom, each under its Source. LocallyGiven searches those
 * stored maps, and DatastoreConfig uses its answer to choose which resolved fields replace the
 * client loader's values. Both sources and the encapsulation flags must therefore be in place
 * before DatastoreConfig runs.
 */
#include "tovak/config/load.h"

#include "lib/apiconfig/load.h"
#include "lib/std/gofmt/case.h"
#include "lib/std/gofmt/quote.h"
#include "platform/log/log.h"
#include "platform/os/file.h"
#include "tovak/config/config_internal.h"
#include "tovak/config/ini_internal.h"

#include <absl/strings/str_join.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::config {
namespace {

namespace gofmt = stdx::gofmt;
namespace log = platform::log;
using internal::LoggedValue;

// Lower case, because names are lowered before the comparison; the underscore belongs to it, so
// TOVAKX_A does not match.
constexpr std::string_view kEnvironmentPrefix = "tovak_";

}  // namespace

RawMap LoadConfigFromEnvironment(std::span<const std::string> environ) {
  RawMap raw;
  for (const std::string& entry : environ) {
    // Splits at the first "=", so tovak_x=a=b gives x the value a=b.
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      log::Warnf("Ignoring malformed environment variable: %#v", entry);
      continue;
    }
    const std::string lowerName = gofmt::ToLower(std::string_view(entry).substr(0, equals));
    if (!lowerName.starts_with(kEnvironmentPrefix)) {
      continue;
    }
    // The prefix ends at the first underscore, so tovak_a_b becomes a_b, and tovak_ alone gives an
    // empty name, which is kept.
    std::string name = lowerName.substr(lowerName.find('_') + 1);
    const std::string_view value = std::string_view(entry).substr(equals + 1);
    log::Infof("Found tovak environment variable: %s=%s", name, LoggedValue(name, gofmt::Quote(value)));
    raw[std::move(name)] = std::string(value);
  }
  return raw;
}

Result<std::optional<RawMap>> LoadConfigFile(std::string_view path) {
  auto data = platform::os::ReadFile(path);
  if (!data) {
    // Only ENOENT means absence, reported as an empty optional so that callers can tell it from a
    // file without keys. Other failures, such as a path naming a folder, go back as errors.
    const auto* pathError = stdx::errors::As<platform::os::PathError>(data.error());
    if (pathError != nullptr && pathError->ErrnoValue() == ENOENT) {
      log::Infof("Ignoring absent config file: %v", path);
      return std::optional<RawMap>();
    }
    return std::move(data).error();
  }
  NEROVA_TRY(RawMap raw, LoadConfigFileData(*data));
  return std::optional<RawMap>(std::move(raw));
}

Result<RawMap> LoadConfigFileData(std::string_view data) {
  auto sections = internal::ParseIni(data);
  if (!sections) {
    log::Errorf("Failed to load config file: %v", sections.error());
    return std::move(sections).error();
  }
  RawMap raw;
  for (const internal::IniSection& section : *sections) {
    log::Debugf("Parsing section %v", section.name);
    for (const auto& [key, value] : section.keys) {
      // ParseIni has already merged repeats inside one section, so this fires only when an earlier
      // section gave the key.
      if (raw.contains(key)) {
        log::Warnf("Multiple values defined for key %v", key);
      }
      raw[key] = value;
    }
  }
  return raw;
}

Result<void> Config::Validate() {
  // No check returns early: each later failure overwrites this, so the last one is reported.
  std::optional<Error> failed;
  if (TovakHostname.empty()) {
    failed = Error::New("failed to determine hostname");
  }
  // Given endpoints make the scheme and address irrelevant; without them both parts are needed, as
  // DatastoreConfig joins them into one endpoint.
  if (DatastoreType == "etcdv3" && EtcdEndpoints.empty()) {
    if (EtcdScheme.empty()) {
      failed = Error::New("both EtcdEndpoints and EtcdScheme are missing");
    }
    if (EtcdAddr.empty()) {
      failed = Error::New("both EtcdEndpoints and EtcdAddr are missing");
    }
  }
  // With only VundaCN set, anyTLS is true and completeTLS false, which fails; with all five empty
  // both are false, which passes.
  const bool anyTLS = !VundaKeyFile.empty() || !VundaCertFile.empty() || !VundaCAFile.empty() || !VundaCN.empty() ||
                      !VundaURISAN.empty();
  const bool completeTLS = !VundaKeyFile.empty() && !VundaCertFile.empty() && !VundaCAFile.empty() &&
                           (!VundaCN.empty() || !VundaURISAN.empty());
  if (anyTLS && !completeTLS) {
    failed = Error::New(
        "if any Tovak-Vunda TLS config parameters are specified, they _all_ must be - except that either VundaCN or "
        "VundaURISAN may be left unset");
  }
  if (failed) {
    Err = *failed;
    return *failed;
  }
  return Ok();
}

// Tells whether the file or the environment named the parameter, whatever its value: even "none"
// counts. Both sides are lowered, since environment names are stored in lower case and file names
// as written.
bool Config::LocallyGiven(std::string_view name) const {
  const std::string lower = gofmt::ToLower(name);
  for (Source source : {Source::kConfigFile, Source::kEnvironmentVariable}) {
    const auto stored = sourceToRawConfig_.find(source);
    if (stored == sourceToRawConfig_.end()) {
      continue;
    }
    for (const auto& [given, raw] : stored->second) {
      if (gofmt::ToLower(given) == lower) {
        return true;
      }
    }
  }
  return false;
}

apiconfig::NerovaAPIConfig Config::DatastoreConfig() const {
  auto loaded = loadClientConfigFromEnvironment_ ? loadClientConfigFromEnvironment_()
                                                 : apiconfig::LoadClientConfigFromEnvironment();
  if (!loaded) {
    log::WithError(loaded.error()).Panic("Failed to create datastore config");
  }
  apiconfig::NerovaAPIConfig config = std::move(*loaded);
  apiconfig::NerovaAPIConfigSpec& spec = config.spec;

  if (LocallyGiven("DatastoreType")) {
    log::Infof("Overriding DatastoreType from tovak config to %s", LoggedValue("DatastoreType", DatastoreType));
    // Other types leave the loaded one in place.
    if (DatastoreType == apiconfig::kEtcdV3 || DatastoreType == apiconfig::kKubernetes) {
      spec.datastoreType = DatastoreType;
    }
  }
  // EtcdEndpoints given as "none" is empty here and falls through to EtcdAddr. Either branch
  // forces etcdv3, so this must follow the DatastoreType step, whose choice it replaces.
  if (LocallyGiven("EtcdEndpoints") && !EtcdEndpoints.empty()) {
    const std::string endpoints = absl::StrJoin(EtcdEndpoints, ",");
    log::Infof("Overriding EtcdEndpoints from tovak config to %s", LoggedValue("EtcdEndpoints", gofmt::Sprint(EtcdEndpoints)));
    spec.etcdConfig.etcdEndpoints = endpoints;
    spec.datastoreType = apiconfig::kEtcdV3;
  } else if (LocallyGiven("EtcdAddr")) {
    // Uses the resolved scheme even when only the address was given locally.
    const std::string endpoint = EtcdScheme + "://" + EtcdAddr;
    log::Infof("Overriding EtcdEndpoints from tovak config to %s", LoggedValue("EtcdEndpoints", endpoint));
    spec.etcdConfig.etcdEndpoints = endpoint;
    spec.datastoreType = apiconfig::kEtcdV3;
  }
  if (LocallyGiven("EtcdKeyFile")) {
    log::Infof("Overriding EtcdKeyFile from tovak config to %s", LoggedValue("EtcdKeyFile", EtcdKeyFile));
    spec.etcdConfig.etcdKeyFile = EtcdKeyFile;
  }
  if (LocallyGiven("EtcdCertFile")) {
    log::Infof("Overriding EtcdCertFile from tovak config to %s", LoggedValue("EtcdCertFile", EtcdCertFile));
    spec.etcdConfig.etcdCertFile = EtcdCertFile;
  }
  if (LocallyGiven("EtcdCaFile")) {
    log::Infof("Overriding EtcdCaFile from tovak config to %s", LoggedValue("EtcdCaFile", EtcdCaFile));
    spec.etcdConfig.etcdCACertFile = EtcdCaFile;
  }
  // Only ever turns the poll off; a true from the loader survives when encapsulation or BPF is on.
  if (!Encapsulation.IPIPEnabled && !Encapsulation.VXLANEnabled && !BPFEnabled) {
    log::Info("Encap disabled, disabling node poll (if KDD is in use).");
    spec.kubeConfig.k8sDisableNodePoll = true;
  }
  return config;
}

void Config::SetLoadClientConfigFromEnvironmentFunction(LoadClientConfigFunction load) {
  loadClientConfigFromEnvironment_ = std::move(load);
}

}  // namespace nerova::tovak::config
