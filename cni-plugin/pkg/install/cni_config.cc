// cni-plugin/pkg/install/cni_config.cc: the network configuration list from its template, the
// Windows placeholders (the DSR test among them) and the common ones.

#include "cni-plugin/pkg/install/files_internal.h"
#include "cni-plugin/pkg/install/install.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/json/go_syntax.h"
#include "platform/log/log.h"
#include "platform/os/file.h"
#include "platform/os/win_path.h"
#include "platform/windows/powershell.h"

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include <optional>
#include <vector>

namespace nerova::cni_plugin::install {

namespace log = platform::log;

namespace {

// The template used when neither CNI_NETWORK_CONFIG nor CNI_NETWORK_CONFIG_FILE is given.
constexpr std::string_view kDefaultTemplate = R"({
  "name": "Nerova",
  "cniVersion": "1.0.0",
  "plugins": [
    {
      "type": "nerova",
      "name": "Nerova",
      "windows_use_single_network": true,
      "mode": "__MODE__",
      "vxlan_mac_prefix": "__MAC_PREFIX__",
      "vxlan_vni": __VNI__,
      "mtu": __CNI_MTU__,
      "policy": {
        "type": "k8s"
      },
      "log_level": "__LOG_LEVEL__",
      "log_file_path": "__LOG_FILE_PATH__",
      "windows_loopback_DSR": "__DSR_SUPPORT__",
      "capabilities": {
        "dns": true
      },
      "DNS": {
        "Nameservers": [__KUBERNETES_DNS_SERVERS__],
        "Search": [
          "svc.cluster.local"
        ]
      },
      "nodename": "__KUBERNETES_NODE_NAME__",
      "nodename_file": "__NODENAME_FILE__",
      "nodename_file_optional": true,
      "datastore_type": "__DATASTORE_TYPE__",
      "etcd_endpoints": "__ETCD_ENDPOINTS__",
      "etcd_key_file": "__ETCD_KEY_FILE__",
      "etcd_cert_file": "__ETCD_CERT_FILE__",
      "etcd_ca_cert_file": "__ETCD_CA_CERT_FILE__",
      "kubernetes": {
        "kubeconfig": "__KUBECONFIG_FILEPATH__"
      },
      "ipam": {
        "type": "__IPAM_TYPE__",
        "subnet": "usePodCidr"
      },
      "policies": [
        {
          "Name": "EndpointPolicy",
          "Value": {
            "Type": "OutBoundNAT",
            "ExceptionList": [
              __KUBERNETES_SERVICE_CIDRS__
            ]
          }
        },
__KUBERNETES_ROUTE_POLICIES__
      ]
    }
  ]
})";

// One route policy block per service CIDR (already quoted).
constexpr std::string_view kRoutePolicy = R"(        {
          "Name": "EndpointPolicy",
          "Value": {
            "Type": "__ROUTE_TYPE__",
            "DestinationPrefix": <cidr>,
            "NeedEncap": true
          }
        })";

// The value of name, its empty value when set to "", else def.
std::string EnvOr(const platform::os::Env& env, std::string_view name, std::string_view def) {
  return env.Lookup(name).value_or(std::string(def));
}

using internal::ReplaceAll;
using internal::SplitOn;

// Each comma-separated part trimmed of white space and put in double quotes.
std::vector<std::string> QuotedList(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string& part : SplitOn(list, ",")) {
    out.push_back("\"" + std::string(stdx::ascii::StripWhitespace(part)) + "\"");
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    out += i == 0 ? "" : std::string(sep);
    out += parts[i];
  }
  return out;
}

// The fields of a line split at white space, as Go's strings.Fields splits it.
std::vector<std::string> Fields(std::string_view line) {
  // Runs of white space count as one break, so no field is ever empty: "  1809   17763 " gives
  // "1809" and "17763".
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && absl::ascii_isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
    }
    const size_t start = i;
    while (i < line.size() && !absl::ascii_isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
    }
    // After trailing white space the second loop has nothing to take, start equals i at the end of
    // the line, and this test keeps an empty field out.
    if (i > start) {
      out.emplace_back(line.substr(start, i - start));
    }
  }
  return out;
}

Result<int64_t> Atoi(std::string_view text) { return stdx::gofmt::ParseInt(text, 10, 64); }

// The Windows placeholders, in the order they are replaced.
void ReplacePlatformSpecificVars(std::string& text, const Config& config, const InstallHost& host) {
  // Runs before the common placeholders are replaced. Two names, the kubeconfig path and the log
  // file path, stand in both sets; the values put in here win, because the later pass finds
  // nothing left to replace.
  const platform::os::Env& env = *host.host.env;
  std::string netDir = config.cniNetDir;
  // Only drive c in either case counts as present. "/etc/cni/net.d" becomes "c:/etc/cni/net.d",
  // and the path written into the text is then "c:/etc/cni/net.d/nerova-kubeconfig".
  if (!netDir.starts_with("c:") && !netDir.starts_with("C:")) {
    netDir = "c:" + netDir;
  }
  std::string kubeconfig = platform::os::WinPathJoin({netDir, "nerova-kubeconfig"});
  // The value lands inside a JSON string, where a backslash would start an escape, so the path is
  // written with forward slashes.
  ReplaceAll(kubeconfig, "\\", "/");
  ReplaceAll(text, "__KUBECONFIG_FILEPATH__", kubeconfig);
  ReplaceAll(text, "__LOG_FILE_PATH__", EnvOr(env, "LOG_FILE_PATH", "c:/var/log/nerova/cni/cni.log"));

  const std::vector<std::string> cidrs = QuotedList(EnvOr(env, "KUBERNETES_SERVICE_CIDRS", "10.96.0.10"));
  // The template already has the square brackets around this placeholder, so only the quoted parts
  // with commas between them go in.
  ReplaceAll(text, "__KUBERNETES_SERVICE_CIDRS__", Join(cidrs, ","));
  std::vector<std::string> routes;
  for (const std::string& cidr : cidrs) {
    // One copy of the block per CIDR. The CIDR brings its own quotes from QuotedList, which is why
    // <cidr> stands bare in the block.
    std::string block(kRoutePolicy);
    ReplaceAll(block, "<cidr>", cidr);
    routes.push_back(std::move(block));
  }
  // The blocks must go in before __ROUTE_TYPE__ is replaced on the next line, since each block
  // carries that placeholder itself. Two CIDRs give two blocks with a comma and a line feed
  // between them and no comma after the last, which JSON would refuse.
  ReplaceAll(text, "__KUBERNETES_ROUTE_POLICIES__", Join(routes, ",\n"));
  ReplaceAll(text, "__ROUTE_TYPE__", EnvOr(env, "ROUTE_TYPE", "SDNROUTE"));
  ReplaceAll(text, "__VNI__", EnvOr(env, "VXLAN_VNI", "4096"));
  ReplaceAll(text, "__MAC_PREFIX__", EnvOr(env, "MAC_PREFIX", "0E-2A"));
  ReplaceAll(text, "__NODENAME_FILE__", EnvOr(env, "NEROVA_NODENAME_FILE", "c:/var/run/nerova/nodename"));
  ReplaceAll(text, "__KUBERNETES_DNS_SERVERS__", Join(QuotedList(EnvOr(env, "KUBERNETES_DNS_SERVERS", "10.96.0.10")), ","));

  std::string mode = EnvOr(env, "NEROVA_NETWORKING_BACKEND", "vxlan");
  const std::string lowerMode = stdx::ascii::ToLower(mode);
  // Only these two names are compared without regard to case: "BIRD" and "bgp" both become
  // "windows-bgp". Another value goes into the text spelled as it was given.
  if (lowerMode == "bird" || lowerMode == "bgp") {
    mode = "windows-bgp";
  }
  ReplaceAll(text, "__MODE__", mode);
  const std::string ipamType = EnvOr(env, "CNI_IPAM_TYPE", "nerova-ipam");
  // Compares the mode after the rewrite above, so a backend of "bgp" may be combined with another
  // IPAM type while "vxlan" may not.
  if (mode == "vxlan" && ipamType != "nerova-ipam") {
    log::Fatalf("Nerova VXLAN requires IPAM type nerova-ipam, not %s", ipamType);
  }
  ReplaceAll(text, "__IPAM_TYPE__", ipamType);
  // The placeholder is matched together with its quotes, so the result is a bare JSON true or
  // false and not a string. A template that writes the placeholder without quotes keeps it
  // unreplaced. SupportsDSR runs whether or not the template has the placeholder, so its wait and
  // its fatal end apply to custom templates too.
  ReplaceAll(text, "\"__DSR_SUPPORT__\"", SupportsDSR(host) ? "true" : "false");
}

// "json: ..." when text is not one JSON object, as a decode into a map reports it.
std::optional<std::string> JsonObjectFault(std::string_view text) {
  // The syntax test comes first because the lines below rely on it: valid JSON has at least one
  // character that is not white space, so first is a real position and that one character tells
  // the kind of the value.
  if (auto fault = stdx::json::JsonSyntaxFault(text)) {
    return fault;
  }
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (text[first] == '{') {
    return std::nullopt;
  }
  const char c = text[first];
  // "[1]" gives "array" and "12" or "-1" falls through to "number". The empty string stands for
  // null, which is let through below.
  const char* kind = c == '[' ? "array" : c == '"' ? "string" : c == 't' || c == 'f' ? "bool" : c == 'n' ? "" : "number";
  if (*kind == '\0') {
    return std::nullopt;  // null decodes into a map as nothing
  }
  return fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}", kind);
}

}  // namespace

// Asks PowerShell for the Windows version, the build and the HAL version, with up to ten attempts,
// and compares them with the lowest ones that have DSR. An attempt counts only when all three
// numbers parse; otherwise it is logged, followed by a pause of one second, and the next one
// starts from the command again.
bool SupportsDSR(const InstallHost& host) {
  int64_t winVer = 0;
  int64_t buildNum = 0;
  int64_t halVer = 0;
  std::optional<Error> lastError;
  bool converted = false;
  for (int attempt = 0; attempt < 10 && !converted; ++attempt) {
    const winutils::PowershellOutput out =
        winutils::Powershell(Context::Background(), {platform::windows::kComputerInfoScript}, host.host);
    const log::Fields outputs = {{"stdout", out.standardOutput}, {"stderr", out.standardError}};
    auto pause = [&] { (void)host.clock->Sleep(Context::Background(), std::chrono::seconds(1)); };
    if (out.error) {
      log::WithFields(outputs).WithField("error", *out.error).Warn("Failed to interact with powershell. May retry...");
      lastError = *out.error;
      pause();
      continue;
    }
    // The command itself worked, so an error kept from an earlier attempt no longer describes the
    // state. The fatal end after the loop then reports the last attempt's own error.
    lastError.reset();
    // Lines are cut at "\r\n" only; output with bare line feeds stays one line and fails the count
    // below. The values are read from the fourth line, so a change to the script's output format
    // must keep them there.
    const std::vector<std::string> lines = SplitOn(out.standardOutput, "\r\n");
    if (lines.size() < 4) {
      log::WithFields(outputs).Warn("Could not parse output from powershell command. May retry...");
      pause();
      continue;
    }
    const std::vector<std::string> fields = Fields(lines[3]);
    if (fields.size() < 3) {
      log::WithFields(outputs).WithField("line", lines[3]).Warn(
          "Could not parse fields from powershell command output line. May retry...");
      pause();
      continue;
    }
    // Stores the number, or sets it to 0 and keeps the error for the end of the loop. The answer
    // false makes the caller pause and retry.
    auto convert = [&](int64_t& into, Result<int64_t> parsed, std::string_view field, const std::string& value,
                       std::string_view message) {
      if (parsed) {
        into = *parsed;
        return true;
      }
      into = 0;
      log::WithFields(outputs).WithField(field, value).WithField("error", parsed.error()).Warn(message);
      lastError = parsed.error();
      return false;
    };
    // The || stops at the first failure, so buildNum is not looked at when winVer did not parse.
    if (!convert(winVer, Atoi(fields[0]), "winVer", fields[0], "Error converting winVer to int. May retry...") ||
        !convert(buildNum, Atoi(fields[1]), "buildNum", fields[1], "Error converting buildNum to int. May retry...")) {
      pause();
      continue;
    }
    // Only the fourth part of the HAL version is compared: "10.0.17763.1432" gives 1432. The size
    // test guards hal[3], and a version with fewer parts becomes an error handled like a number
    // that does not parse.
    const std::vector<std::string> hal = SplitOn(fields[2], ".");
    Result<int64_t> revision = hal.size() >= 4 ? Atoi(hal[3])
                                               : Result<int64_t>(Error::New(fmt::format(
                                                     "HAL version {} has no revision part", fields[2])));
    if (!convert(halVer, std::move(revision), "halVer", fields[2], "Error converting halVer to int. May retry...")) {
      pause();
      continue;
    }
    converted = true;
  }
  if (!converted && lastError) {
    log::WithField("error", *lastError).Fatal("Failed to retrieve Windows version information to determine DSR support.");
  }
  // Version 1809 must match exactly and also needs the HAL revision: 1809, 17763 and 1432 give
  // true, the same with 1431 gives false. From 1903 on the build alone decides, so 1903 with 18362
  // gives true whatever the revision.
  const bool supports = (winVer == 1809 && buildNum >= 17763 && halVer >= 1432) || (winVer >= 1903 && buildNum >= 18317);
  log::WithField("supportsDSR", supports).Info("Successfully determined whether DSR is supported.");
  return supports;
}

std::string RenderCNIConfig(const Config& config, const InstallHost& host) {
  const platform::os::Env& env = *host.host.env;
  // Three sources in rising order: the default, the text from the environment, the file. When both
  // settings are given, the file wins.
  std::string text(kDefaultTemplate);
  if (!config.cniNetworkConfig.empty()) {
    log::Info("Using CNI config template from CNI_NETWORK_CONFIG environment variable.");
    text = config.cniNetworkConfig;
  }
  if (!config.cniNetworkConfigFile.empty()) {
    log::Info("Using CNI config template from CNI_NETWORK_CONFIG_FILE");
    auto file = platform::os::ReadFile(winutils::GetHostPath(config.cniNetworkConfigFile, host.host));
    if (!file) {
      log::WithField("error", file.error()).Fatal("Failed to read CNI config template file");
    }
    text = std::move(*file);
  }
  // Asked for even when KUBERNETES_NODE_NAME is set, so a failure here is fatal in either case.
  auto hostname = host.hostname->HostName();
  if (!hostname) {
    log::WithField("error", hostname.error()).Fatal("Failed to get hostname");
  }

  ReplacePlatformSpecificVars(text, config, host);

  const std::string tlsDir = winutils::GetHostPath("/host/etc/cni/net.d/nerova-tls", host.host);
  // The test looks at the copy on the host, but the value written is the path under cniNetDir. A
  // file that is not there gives an empty string, so the TLS assets must have been copied before
  // this function is called; Install does it in that order.
  auto etcdFile = [&](std::string_view name) {
    return internal::FileExists(tlsDir + "/" + std::string(name)) ? config.cniNetDir + "/nerova-tls/" + std::string(name)
                                                                   : std::string();
  };
  // Replaced from top to bottom. Several names do not occur in the default template and serve only
  // templates supplied from outside, the service account token among them. A template that uses
  // that one makes the rendered text a secret.
  const std::pair<std::string_view, std::string> common[] = {
      {"__LOG_LEVEL__", EnvOr(env, "LOG_LEVEL", "info")},
      {"__LOG_FILE_PATH__", EnvOr(env, "LOG_FILE_PATH", "/var/log/nerova/cni/cni.log")},
      {"__LOG_FILE_MAX_SIZE__", EnvOr(env, "LOG_FILE_MAX_SIZE", "100")},
      {"__LOG_FILE_MAX_AGE__", EnvOr(env, "LOG_FILE_MAX_AGE", "30")},
      {"__LOG_FILE_MAX_COUNT__", EnvOr(env, "LOG_FILE_MAX_COUNT", "10")},
      {"__DATASTORE_TYPE__", EnvOr(env, "DATASTORE_TYPE", "kubernetes")},
      {"__KUBERNETES_NODE_NAME__", EnvOr(env, "KUBERNETES_NODE_NAME", *hostname)},
      {"__KUBECONFIG_FILEPATH__", config.cniNetDir + "/nerova-kubeconfig"},
      {"__CNI_MTU__", EnvOr(env, "CNI_MTU", "1500")},
      {"__KUBERNETES_SERVICE_HOST__", EnvOr(env, "KUBERNETES_SERVICE_HOST", "")},
      {"__KUBERNETES_SERVICE_PORT__", EnvOr(env, "KUBERNETES_SERVICE_PORT", "")},
      {"__SERVICEACCOUNT_TOKEN__", config.serviceAccountToken.Reveal()},
      {"__NEROVA_API_GROUP__", config.nerovaAPIGroup},
      {"__ETCD_CERT_FILE__", etcdFile("etcd-cert")},
      {"__ETCD_CA_CERT_FILE__", etcdFile("etcd-ca")},
      {"__ETCD_KEY_FILE__", etcdFile("etcd-key")},
      {"__ETCD_ENDPOINTS__", EnvOr(env, "ETCD_ENDPOINTS", "")},
      {"__ETCD_DISCOVERY_SRV__", EnvOr(env, "ETCD_DISCOVERY_SRV", "")},
      {"__REQUIRE_MTU_FILE__", EnvOr(env, "REQUIRE_MTU_FILE", "false")},
  };
  for (const auto& [placeholder, value] : common) {
    ReplaceAll(text, placeholder, value);
  }
  // Can only be tested at the end: the raw template is not JSON, with bare placeholders such as
  // the one for the MTU. Values go in unescaped, so this also catches a bad one: CNI_MTU set to ""
  // leaves "mtu": followed by a comma, and the run ends here before anything is written.
  if (auto fault = JsonObjectFault(text)) {
    log::Fatalf("CNI config is not valid JSON: %v", *fault);
  }
  return text;
}

}  // namespace nerova::cni_plugin::install
