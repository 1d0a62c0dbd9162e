// lib/apiconfig/load.cc: the configuration from a file, a document or the environment, and
// its defaults.

#include "lib/apiconfig/load.h"

#include "api/constants/constants.h"
#include "lib/apiconfig/load_internal.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/json/json.h"
#include "platform/log/log.h"
#include "platform/os/file.h"
#include "platform/os/win_path.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>
#include <variant>
#include <vector>

namespace nerova::apiconfig {
namespace {

namespace log = platform::log;
namespace gofmt = stdx::gofmt;

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// One setting read from the environment: its name, its variable's bare name and where it goes.
template <class T>
using Slot = T& (*)(NerovaAPIConfigSpec&);
struct EnvSetting {
  std::string_view field;
  std::string_view variable;
  std::variant<Slot<std::string>, Slot<SecretString>, Slot<bool>, Slot<float>, Slot<int64_t>> slot;
};

// Every setting but the five that only files can give (etcdKey, etcdCert, etcdCACert,
// k8sAPIToken, kubeconfigInline).
const EnvSetting kEnvSettings[] = {
    {"DatastoreType", "DATASTORE_TYPE", Slot<std::string>([](NerovaAPIConfigSpec& s) -> std::string& { return s.datastoreType; })},
    {"EtcdEndpoints", "ETCD_ENDPOINTS", Slot<std::string>([](NerovaAPIConfigSpec& s) -> std::string& { return s.etcdConfig.etcdEndpoints; })},
    {"EtcdDiscoverySrv", "ETCD_DISCOVERY_SRV", Slot<std::string>([](NerovaAPIConfigSpec& s) -> std::string& { return s.etcdConfig.etcdDiscoverySrv; })},
    {"EtcdUsername", "ETCD_USERNAME", Slot<std::string>([](NerovaAPIConfigSpec& s) -> std::string& { return s.etcdConfig.etcdUsername; })},
    {"EtcdPassword", "ETCD_PASSWORD", Slot<SecretString>([](NerovaAPIConfigSpec& s) -> SecretString& { return s.etcdConfig.etcdPassword; })},
    {"EtcdKeyFile", "ETCD_KEY_FILE", Slot<std::string>([](NerovaAPIConfigSpec& s) -> std::string& { return s.etcdConfig.etcdKeyFile; })},
    {"EtcdCertFile", "ETCD_CERT_FILE", Slot<std::string>([](NerovaAPIConfigSpec& s) -> std::string& { return s.etcdConfig.etcdCertFile; })},
    {"EtcdCACertFile", "ETCD_CA_CERT_FILE", Slot<std::string>([](NerovaAPIConfigSpec& s) -> std::string& { return s.etcdConfig.etcdCACertFile; })},
    {"Kubeconfig", "KUBECONFIG", Slot<std::string>([](NerovaAPIConfigSpec& s) -> std::string& { return s.kubeConfig.kubeconfig; })},
    {"K8sAPIEndpoint", "K8S_API_ENDPOINT", Slot<std::string>([](NerovaAPIConfigSpec& s) -> std::string& { return s.kubeConfig.k8sAPIEndpoint; })},
    {"K8sKeyFile", "K8S_KEY_FILE", Slot<std::string>([](NerovaAPIConfigSpec& s) -> std::string& { return s.kubeConfig.k8sKeyFile; })},
    {"K8sCertFile", "K8S_CERT_FILE", Slot<std::string>([](NerovaAPIConfigSpec& s) -> std::string& { return s.kubeConfig.k8sCertFile; })},
    {"K8sCAFile", "K8S_CA_FILE", Slot<std::string>([](NerovaAPIConfigSpec& s) -> std::string& { return s.kubeConfig.k8sCAFile; })},
    {"K8sInsecureSkipTLSVerify", "K8S_INSECURE_SKIP_TLS_VERIFY", Slot<bool>([](NerovaAPIConfigSpec& s) -> bool& { return s.kubeConfig.k8sInsecureSkipTLSVerify; })},
    {"K8sDisableNodePoll", "K8S_DISABLE_NODE_POLL", Slot<bool>([](NerovaAPIConfigSpec& s) -> bool& { return s.kubeConfig.k8sDisableNodePoll; })},
    {"K8sUsePodCIDR", "USE_POD_CIDR", Slot<bool>([](NerovaAPIConfigSpec& s) -> bool& { return s.kubeConfig.k8sUsePodCIDR; })},
    {"K8sClientQPS", "K8S_CLIENT_QPS", Slot<float>([](NerovaAPIConfigSpec& s) -> float& { return s.kubeConfig.k8sClientQPS; })},
    {"K8sClientBurst", "K8S_CLIENT_BURST", Slot<int64_t>([](NerovaAPIConfigSpec& s) -> int64_t& { return s.kubeConfig.k8sClientBurst; })},
    {"K8sCurrentContext", "K8S_CURRENT_CONTEXT", Slot<std::string>([](NerovaAPIConfigSpec& s) -> std::string& { return s.kubeConfig.k8sCurrentContext; })},
    {"NerovaAPIGroup", "NEROVA_API_GROUP", Slot<std::string>([](NerovaAPIConfigSpec& s) -> std::string& { return s.nerovaAPIGroup; })},
};

constexpr std::string_view kEnvPrefix = "NEROVA_";

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else {
    return "int";
  }
}

// Stores text into the setting; empty text gives the zero value.
Result<void> Assign(const EnvSetting& setting, std::string_view text, NerovaAPIConfigSpec& spec) {
  return std::visit(
      [&](auto slot) -> Result<void> {
        using T = std::remove_reference_t<decltype(slot(spec))>;
        if constexpr (std::is_same_v<T, std::string>) {
          slot(spec) = std::string(text);
          return Ok();
        } else if constexpr (std::is_same_v<T, SecretString>) {
          slot(spec) = SecretString(std::string(text));
          return Ok();
        } else {
          if (text.empty()) {
            slot(spec) = T{};
            return Ok();
          }
          Result<T> value = [&]() -> Result<T> {
            if constexpr (std::is_same_v<T, bool>) {
              return internal::ParseEnvBool(text);
            } else if constexpr (std::is_same_v<T, float>) {
              return internal::ParseEnvFloat32(text);
            } else {
              return internal::ParseEnvInt(text);
            }
          }();
          if (!value) {
            return Error::WithCause(
                fmt::format("{}{} (setting {}): cannot convert {} to {}: {}", kEnvPrefix, setting.variable,
                            setting.field, gofmt::QuoteExcerpt(text), TypeName<T>(), value.error().Message()),
                value.error());
          }
          slot(spec) = *value;
          return Ok();
        }
      },
      setting.slot);
}

// Go's path.Clean for a '/'-separated path.
std::string CleanSlashPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string_view::npos) {
      next = path.size();
    }
    const std::string_view part = path.substr(at, next - at);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    at = next + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    out += (i == 0 ? "" : "/");
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

NerovaAPIConfig NewNerovaAPIConfig() {
  NerovaAPIConfig config;
  config.typeMeta.kind = std::string(kNerovaAPIConfigKind);
  config.typeMeta.apiVersion = std::string(api::constants::kGroupVersion);
  return config;
}

namespace internal {

Result<bool> ParseEnvBool(std::string_view text) { return gofmt::ParseBool(text); }

Result<int64_t> ParseEnvInt(std::string_view text) {
  if (text.find('_') != std::string_view::npos) {
    return Error::Make<gofmt::NumError>("ParseInt", std::string(text), gofmt::NumErrorKind::kSyntax);
  }
  return gofmt::ParseInt(text, 0, 64);
}

Result<float> ParseEnvFloat32(std::string_view text) {
  const auto syntax = [&] {
    return Error::Make<gofmt::NumError>("ParseFloat", std::string(text), gofmt::NumErrorKind::kSyntax);
  };
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // digits [. digits] [e [sign] digits], with at least one mantissa digit.
  size_t at = 0;
  size_t mantissaDigits = 0;
  while (at < body.size() && body[at] >= '0' && body[at] <= '9') {
    ++at;
    ++mantissaDigits;
  }
  if (at < body.size() && body[at] == '.') {
    ++at;
    while (at < body.size() && body[at] >= '0' && body[at] <= '9') {
      ++at;
      ++mantissaDigits;
    }
  }
  if (mantissaDigits == 0) {
    return syntax();
  }
  if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
    ++at;
    if (at < body.size() && (body[at] == '+' || body[at] == '-')) {
      ++at;
    }
    const size_t expStart = at;
    while (at < body.size() && body[at] >= '0' && body[at] <= '9') {
      ++at;
    }
    if (at == expStart) {
      return syntax();
    }
  }
  if (at != body.size()) {
    return syntax();
  }
  // Rounded once, from the decimal text to the nearest float.
  float value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    double wide = 0;
    std::from_chars(body.data(), body.data() + body.size(), wide);
    if (std::fabs(wide) >= 1.0 || std::isinf(wide)) {
      return Error::Make<gofmt::NumError>("ParseFloat", std::string(text), gofmt::NumErrorKind::kRange);
    }
    value = static_cast<float>(wide);  // below the smallest float: zero or a subnormal
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return syntax();
  }
  return negative ? -value : value;
}

std::string DefaultKubeconfigPath(std::string_view home, char separator) {
  if (separator == '\\') {
    return platform::os::WinPathJoin({home, ".kube", "config"});
  }
  return CleanSlashPath(std::string(home) + "/.kube/config");
}

}  // namespace internal

void ApplyConfigDefaults(NerovaAPIConfig& config, const platform::os::Env& env) {
  NerovaAPIConfigSpec& spec = config.spec;
  if (spec.datastoreType.empty()) {
    log::Debug("Datastore type isn't set, trying to detect it");
    if (!spec.etcdConfig.etcdEndpoints.empty()) {
      spec.datastoreType = std::string(kEtcdV3);
      log::Debug("EtcdEndpoints specified, detected etcdv3.");
    } else {
      spec.datastoreType = std::string(kKubernetes);
      log::Debug("No EtcdEndpoints specified, defaulting to kubernetes.");
    }
  }
  if (spec.datastoreType != kKubernetes) {
    return;
  }
  if (!spec.kubeConfig.kubeconfig.empty()) {
    log::WithField("kubeconfig", spec.kubeConfig.kubeconfig).Debug("kubeconfig provided.");
    return;
  }
  if (!spec.kubeConfig.k8sAPIEndpoint.empty()) {
    log::WithField("apiEndpoint", spec.kubeConfig.k8sAPIEndpoint).Debug("API endpoint provided.");
    return;
  }
  const std::string home = env.Get("HOME");
  if (home.empty()) {
    log::Debug("No home directory, default path doesn't apply.");
    return;
  }
  const std::string path = internal::DefaultKubeconfigPath(home, kPathSeparator);
  if (platform::os::Exists(path)) {
    spec.kubeConfig.kubeconfig = path;
    log::WithField("kubeconfig", path).Debug("Using default kubeconfig path.");
  } else {
    log::Debug("No kubeconfig file at default path, leaving blank.");
  }
}

Result<NerovaAPIConfig> LoadClientConfigFromBytes(std::string_view data, const platform::os::Env& env) {
  log::Debug("Loading config from JSON or YAML data");
  auto text = internal::ConfigYamlToJson(data);
  if (!text) {
    return Error::Wrap(std::move(text).error(), "failed to parse config as YAML/JSON");
  }
  auto decoded = stdx::json::Decode<NerovaAPIConfig>(*text);
  if (!decoded) {
    return Error::Wrap(std::move(decoded).error(), "failed to parse config as YAML/JSON");
  }
  NerovaAPIConfig config = std::move(*decoded);
  if (config.typeMeta.apiVersion != api::constants::kGroupVersion) {
    return Error::New("invalid config file: unknown APIVersion '" + gofmt::Excerpt(config.typeMeta.apiVersion) + "'");
  }
  if (config.typeMeta.kind != kNerovaAPIConfigKind) {
    return Error::New("invalid config file: expected kind 'NerovaAPIConfig', got '" +
                      gofmt::Excerpt(config.typeMeta.kind) + "'");
  }
  ApplyConfigDefaults(config, env);
  log::Debug("Datastore type: " + config.spec.datastoreType);
  return config;
}

Result<NerovaAPIConfig> LoadClientConfigFromFile(std::string_view path, const platform::os::Env& env) {
  NEROVA_TRY(const std::string data, platform::os::ReadFile(path));
  auto config = LoadClientConfigFromBytes(data, env);
  if (!config) {
    const Error& err = config.error();
    return Error::WithCause(fmt::format("syntax error in {}: {}", path, err.Message()), err);
  }
  return config;
}

Result<NerovaAPIConfig> LoadClientConfigFromEnvironment(const platform::os::Env& env) {
  NerovaAPIConfig config = NewNerovaAPIConfig();
  for (const EnvSetting& setting : kEnvSettings) {
    std::optional<std::string> value = env.Lookup(std::string(kEnvPrefix) + std::string(setting.variable));
    if (!value) {
      value = env.Lookup(setting.variable);
    }
    if (!value) {
      continue;
    }
    if (auto assigned = Assign(setting, *value, config.spec); !assigned) {
      return Error::Wrap(std::move(assigned).error(), "failed to load config from env vars");
    }
  }
  ApplyConfigDefaults(config, env);
  return config;
}

Result<NerovaAPIConfig> LoadClientConfig(std::string_view path, const platform::os::Env& env) {
  if (!path.empty()) {
    return LoadClientConfigFromFile(path, env);
  }
  return LoadClientConfigFromEnvironment(env);
}

}  // namespace nerova::apiconfig
