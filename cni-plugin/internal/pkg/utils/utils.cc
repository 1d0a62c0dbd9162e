/*
 * Turns a plugin's network configuration into what a run needs: a datastore client, log outputs, a
 * node name and an MTU. CreateClient hands its settings over through the environment, which the
 * client configuration is then loaded from. The node name and MTU lookups fall back to host paths
 * kept in one process-wide slot, and the delegation executor sits in another. The setters replace
 * those slots without a lock, so they belong before other threads use them.
 */
#include "cni-plugin/internal/pkg/utils/utils.h"

#include "cni-plugin/internal/pkg/utils/rotating_file.h"
#include "lib/apiconfig/load.h"
#include "lib/names/names.h"
#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/gofmt/quote.h"
#include "platform/os/file.h"
#include "platform/log/stream.h"

#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace nerova::cni_plugin::utils {
namespace {

namespace log = platform::log;

// Compares plain ASCII ranges, so the locale has no effect and the bytes of a UTF-8 letter such as
// "ü" are refused.
bool NetworkNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// Every line to both outputs; the first failure is reported after both were tried.
class TeeWriter final : public log::Writer {
 public:
  // Both writers must be non-null, as Write calls them without a check.
  TeeWriter(log::WriterPtr first, log::WriterPtr second) : first_(std::move(first)), second_(std::move(second)) {}
  Result<void> Write(std::string_view bytes) override {
    Result<void> a = first_->Write(bytes);
    Result<void> b = second_->Write(bytes);
    // When the first write succeeded the second's result decides; otherwise the first error is
    // returned, even if the second failed too.
    return a ? b : a;
  }

 private:
  log::WriterPtr first_;
  log::WriterPtr second_;
};

// A function-local static is built on first use, which avoids depending on the initialization
// order of other files. Returning a reference to the pointer lets SetDelegationExec replace it.
platform::cni::invoke::ExecPtr& DelegationSlot() {
  static platform::cni::invoke::ExecPtr exec = std::make_unique<platform::cni::invoke::DefaultExec>();
  return exec;
}

FixedPaths& PathsSlot() {
  static FixedPaths paths;
  return paths;
}

}  // namespace

Result<void> ValidateNetworkName(std::string_view name) {
  // all_of is true for an empty range, so emptiness needs its own test.
  if (name.empty() || !std::all_of(name.begin(), name.end(), NetworkNameChar)) {
    return Error::New(
        "invalid characters detected in the given network name. Only letters a-z, numbers 0-9, and symbols _.- are "
        "supported");
  }
  return Ok();
}

Result<clientv3::InterfacePtr> CreateClient(const types::NetConf& conf, platform::os::Env& env) {
  // Checked before the exports, so a refused name leaves env untouched.
  NEROVA_CHECK(ValidateNetworkName(conf.name));
  // The order of the entries is the order of the exports. A rate of 0 becomes an empty text and is
  // skipped below, while 30 becomes "30".
  const std::pair<std::string_view, std::string> exports[] = {
      {"ETCD_AUTHORITY", conf.etcdAuthority},
      {"ETCD_ENDPOINTS", conf.etcdEndpoints},
      {"ETCD_DISCOVERY_SRV", conf.etcdDiscoverySrv},
      {"ETCD_SCHEME", conf.etcdScheme},
      {"ETCD_KEY_FILE", conf.etcdKeyFile},
      {"ETCD_CERT_FILE", conf.etcdCertFile},
      {"ETCD_CA_CERT_FILE", conf.etcdCaCertFile},
      {"DATASTORE_TYPE", conf.datastoreType},
      {"KUBECONFIG", conf.kubernetes.kubeconfig},
      {"K8S_API_ENDPOINT", conf.kubernetes.k8sAPIRoot},
      {"K8S_API_TOKEN", conf.policy.k8sAuthToken},
      {"NEROVA_API_GROUP", conf.nerovaAPIGroup},
      {"K8S_CLIENT_QPS", conf.qps != 0 ? std::to_string(conf.qps) : std::string()},
      {"K8S_CLIENT_BURST", conf.burst != 0 ? std::to_string(conf.burst) : std::string()},
  };
  // An empty setting leaves env's own value for that name in force. A failed Set ends the call,
  // with the earlier exports still in place.
  for (const auto& [name, value] : exports) {
    if (!value.empty()) {
      NEROVA_CHECK(env.Set(name, value));
    }
  }
  // Has to follow the exports, since the loader sees the configuration's settings only through
  // env.
  NEROVA_TRY(apiconfig::NerovaAPIConfig config, apiconfig::LoadClientConfig("", env));
  return clientv3::New(std::move(config));
}

void ConfigureLogging(const types::NetConf& conf) {
  const std::string level = stdx::ascii::ToLower(conf.logLevel);
  log::SetLevel(level == "debug" ? log::Level::kDebug : level == "error" ? log::Level::kError : log::Level::kInfo);
  if (conf.logFilePath.empty()) {
    log::StandardLogger().SetOutput(log::StderrWriter());
    return;
  }
  const std::filesystem::path dir = std::filesystem::path(conf.logFilePath).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    // An error here is logged but does not stop the setup: the rotating file is still installed
    // and tries to open its path at the first write.
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
      ::chmod(dir.c_str(), 0755);
    } else {
      log::WithField("error", ec.message()).Errorf("Failed to create path for CNI log file: %v", ec.message());
    }
  }
  RotationSettings settings;
  // Zero and negative values keep the defaults of RotationSettings. The shift turns megabytes into
  // bytes: 5 becomes 5,242,880.
  if (conf.logFileMaxSize > 0) {
    settings.maxBytes = static_cast<uint64_t>(conf.logFileMaxSize) << 20;
  }
  if (conf.logFileMaxAge > 0) {
    settings.maxAge = std::chrono::hours(24 * conf.logFileMaxAge);
  }
  if (conf.logFileMaxCount > 0) {
    settings.maxCount = conf.logFileMaxCount;
  }
  // The file is not opened here but at the first logged line. Standard error comes first in the
  // tee, so lines still reach it when the file cannot be written.
  log::StandardLogger().SetOutput(
      std::make_shared<TeeWriter>(log::StderrWriter(), std::make_shared<RotatingFile>(conf.logFilePath, settings)));
}

const std::vector<std::string>& SupportedVersions() {
  static const std::vector<std::string> versions = {"0.1.0", "0.2.0", "0.3.0", "0.3.1", "0.4.0", "1.0.0"};
  return versions;
}

// Do not keep the reference across a call to SetDelegationExec, which replaces the object behind
// it.
platform::cni::invoke::Exec& DelegationExec() { return *DelegationSlot(); }

// exec must not be null, because DelegationExec dereferences the slot without a check.
void SetDelegationExec(platform::cni::invoke::ExecPtr exec) { DelegationSlot() = std::move(exec); }

const FixedPaths& Paths() { return PathsSlot(); }

// Assigns into the slot, so references already obtained from Paths() show the new values.
void SetPathsForTest(FixedPaths paths) { PathsSlot() = std::move(paths); }

// Tries each source only while nodename is still empty. An unreadable or empty file therefore does
// not fail the call but lets the deprecated hostname and then the OS name take over.
std::string DetermineNodename(const types::NetConf& conf, const platform::os::HostNameSource& os) {
  std::string nodename;
  if (!conf.nodename.empty()) {
    nodename = conf.nodename;
    log::Debugf("Read node name from CNI conf: %s", nodename);
  }
  if (nodename.empty()) {
    const std::string file = conf.nodenameFile.empty() ? Paths().nodenameFile : conf.nodenameFile;
    if (Result<std::string> content = platform::os::ReadFile(file); content) {
      nodename = std::move(*content);
      if (!nodename.empty()) {
        log::Debugf("Read node name from file: %s", nodename);
      }
    } else if (const auto* pathError = stdx::errors::As<platform::os::PathError>(content.error());
               pathError != nullptr && pathError->ErrnoValue() == ENOENT) {
      log::Infof("File %s does not exist", file);
    } else {
      log::WithField("error", content.error()).Errorf("Failed to read %s", file);
    }
  }
  if (nodename.empty() && !conf.hostname.empty()) {
    nodename = conf.hostname;
    log::Warning("Configuration option 'hostname' is deprecated, use 'nodename' instead");
  }
  if (nodename.empty()) {
    nodename = names::Hostname(os).value_or("");
    log::Debug("Read node name from OS Hostname");
  }
  log::Debugf("Using node name %s", nodename);
  return nodename;
}

Result<int64_t> MTUFromFile(std::string_view file, const types::NetConf& conf) {
  const std::string path = file.empty() ? Paths().mtuFile : std::string(file);
  Result<std::string> content = platform::os::ReadFile(path);
  if (!content) {
    const auto* pathError = stdx::errors::As<platform::os::PathError>(content.error());
    if (pathError != nullptr && pathError->ErrnoValue() == ENOENT) {
      const log::Entry entry = log::WithFields({{"filename", path}, {"error", content.error()}});
      // Both outcomes are logged as errors, but only a required file makes the call fail.
      // Otherwise the result is 0, which callers must be ready to get in place of a real MTU.
      if (conf.requireMTUFile) {
        entry.Error("File does not exist");
        return std::move(content).error();
      }
      entry.Error("File does not exist, skipping the error since RequireMTUFile is false");
      return 0;
    }
    log::WithField("error", content.error()).Errorf("Failed to read %s", path);
    return std::move(content).error();
  }
  // Trimming lets a file ending in a newline parse: "1450\n" gives 1450.
  const std::string text(stdx::gofmt::TrimSpace(*content));
  Result<int64_t> mtu = stdx::gofmt::ParseInt(text, 10, 0);
  if (!mtu) {
    const auto* numError = stdx::errors::As<stdx::gofmt::NumError>(mtu.error());
    // Rebuilds the error so that it names Atoi and the trimmed text, keeping the kind of the
    // original, or syntax when the original is not a NumError.
    return Error::Make<stdx::gofmt::NumError>("Atoi", text,
                                             numError != nullptr ? numError->Kind() : stdx::gofmt::NumErrorKind::kSyntax);
  }
  return *mtu;
}

}  // namespace nerova::cni_plugin::utils
