/*
 * Fills defaults into a kube-controllers spec and checks its values. ApplySchemaDefaults is the
 * one function that changes the spec; the Kcc predicates only read it, each judging one setting
 * and passing when the entry or value that holds it is absent. Since empty text passes too, apart
 * from a present debugProfileHost, a spec can be checked before or after defaulting, and the
 * defaults themselves satisfy the checks.
 */
#include "api/kube_controllers_configuration.h"
#include "lib/std/json/json.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace nerova::api {
namespace {

constexpr int64_t kDefaultPrometheusMetricsPort = 9094;
constexpr size_t kMaxDebugProfileHost = 64;
constexpr size_t kMaxGenerateName = 253;
constexpr size_t kMaxNodeSelector = 1024;

// An omitted (empty) text passes; otherwise it must be one of the words, case as written.
bool EmptyOrOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  return text.empty() || std::find(words.begin(), words.end(), text) != words.end();
}

bool EmptyOrEnabledDisabled(std::string_view text) {
  return EmptyOrOneOf(text, {kControllerModeEnabled, kControllerModeDisabled});
}

// The length limits of the definition count characters (code points), not bytes.
size_t CharacterCount(std::string_view text) {
  // UTF-8 continuation bytes have the top bits 10, so counting the other bytes counts characters:
  // "é" is C3 A9, where A9 is skipped and the count is 1.
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '.' ||
         c == '_' || c == '+' || c == '-';
}

// Null when either the node entry or its hostEndpoint is absent, so callers test one pointer. The
// result points into the spec and must not outlive it.
const AutoHostEndpointConfig* HostEndpointOf(const KubeControllersConfigurationSpec& s) {
  const auto& node = s.controllers.node;
  if (!node.has_value() || !node->hostEndpoint.has_value()) {
    return nullptr;
  }
  return &*node->hostEndpoint;
}

// True when there is no template to test, an empty list included; otherwise stops at the first
// template that fails pred.
template <class Pred>
bool EveryTemplate(const KubeControllersConfigurationSpec& s, Pred pred) {
  const AutoHostEndpointConfig* hostEndpoint = HostEndpointOf(s);
  if (hostEndpoint == nullptr || !hostEndpoint->templates.has_value()) {
    return true;
  }
  return std::all_of(hostEndpoint->templates->begin(), hostEndpoint->templates->end(), pred);
}

}  // namespace

void ApplySchemaDefaults(KubeControllersConfigurationSpec& spec) {
  // A plain string can't tell absent from empty, so empty counts as absent here.
  if (spec.healthChecks.empty()) {
    spec.healthChecks = kControllerModeEnabled;
  }
  // Tests presence, not value, so an explicit 0, which turns the metrics server off, is kept.
  if (!spec.prometheusMetricsPort.has_value()) {
    spec.prometheusMetricsPort = kDefaultPrometheusMetricsPort;
  }
  // Defaults only inside an entry that is already there: an absent entry means the controller does
  // not run, and creating one would turn it on.
  if (spec.controllers.loadBalancer.has_value() && spec.controllers.loadBalancer->assignIPs.empty()) {
    spec.controllers.loadBalancer->assignIPs = kAssignIPsAllServices;
  }
  if (spec.controllers.migration.has_value() && spec.controllers.migration->policyNameMigrator.empty()) {
    spec.controllers.migration->policyNameMigrator = kControllerModeEnabled;
  }
}

namespace internal {

bool KccLogSeverityIsKnown(const KubeControllersConfigurationSpec& s) {
  return EmptyOrOneOf(s.logSeverityScreen, {"Trace", "Debug", "Info", "Warning", "Error", "Fatal", "Panic"});
}

bool KccHealthChecksIsKnown(const KubeControllersConfigurationSpec& s) {
  return EmptyOrEnabledDisabled(s.healthChecks);
}

bool KccPrometheusMetricsPortInRange(const KubeControllersConfigurationSpec& s) {
  // Both ends are allowed; the 64-bit field can hold 65536, which fails here.
  return !s.prometheusMetricsPort.has_value() || (*s.prometheusMetricsPort >= 0 && *s.prometheusMetricsPort <= 65535);
}

bool KccDebugProfilePortInRange(const KubeControllersConfigurationSpec& s) {
  return !s.debugProfilePort.has_value() || (*s.debugProfilePort >= 0 && *s.debugProfilePort <= 65535);
}

bool KccDebugProfileHostIsValid(const KubeControllersConfigurationSpec& s) {
  if (!s.debugProfileHost.has_value()) {
    return true;
  }
  const std::string& host = *s.debugProfileHost;
  // Present but empty fails, unlike the text fields where empty means omitted. Counting bytes is
  // enough for the limit, as only ASCII characters are accepted; "::1" passes, "[::1]" fails on
  // its brackets.
  return !host.empty() && host.size() <= kMaxDebugProfileHost && std::all_of(host.begin(), host.end(), IsHostCharacter);
}

bool KccSyncLabelsIsKnown(const KubeControllersConfigurationSpec& s) {
  return !s.controllers.node.has_value() || EmptyOrEnabledDisabled(s.controllers.node->syncLabels);
}

bool KccAutoCreateIsKnown(const KubeControllersConfigurationSpec& s) {
  const AutoHostEndpointConfig* hostEndpoint = HostEndpointOf(s);
  return hostEndpoint == nullptr || EmptyOrEnabledDisabled(hostEndpoint->autoCreate);
}

bool KccCreateDefaultHostEndpointIsKnown(const KubeControllersConfigurationSpec& s) {
  const AutoHostEndpointConfig* hostEndpoint = HostEndpointOf(s);
  return hostEndpoint == nullptr || EmptyOrOneOf(hostEndpoint->createDefaultHostEndpoint,
                                                 {kDefaultHostEndpointEnabled, kDefaultHostEndpointDisabled});
}

bool KccTemplateGenerateNamesFit(const KubeControllersConfigurationSpec& s) {
  // The limit is in characters, so 253 two-byte letters, 506 bytes, still fit.
  return EveryTemplate(s, [](const Template& t) { return CharacterCount(t.generateName) <= kMaxGenerateName; });
}

bool KccTemplateNodeSelectorsFit(const KubeControllersConfigurationSpec& s) {
  return EveryTemplate(s, [](const Template& t) { return CharacterCount(t.nodeSelector) <= kMaxNodeSelector; });
}

bool KccAssignIPsIsKnown(const KubeControllersConfigurationSpec& s) {
  return !s.controllers.loadBalancer.has_value() ||
         EmptyOrOneOf(s.controllers.loadBalancer->assignIPs, {kAssignIPsAllServices, kAssignIPsRequestedServicesOnly});
}

bool KccPolicyNameMigratorIsKnown(const KubeControllersConfigurationSpec& s) {
  return !s.controllers.migration.has_value() || EmptyOrEnabledDisabled(s.controllers.migration->policyNameMigrator);
}

}  // namespace internal
}  // namespace nerova::api

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::Template);
NEROVA_JSON_CODEC_DEFINE(nerova::api::AutoHostEndpointConfig);
NEROVA_JSON_CODEC_DEFINE(nerova::api::NodeControllerConfig);
NEROVA_JSON_CODEC_DEFINE(nerova::api::LoadBalancerControllerConfig);
NEROVA_JSON_CODEC_DEFINE(nerova::api::MigrationControllerConfig);
// The policy, workload-endpoint, service-account and namespace records have no line here, because
// their shared template ReconcilerOnlyConfig declares no NEROVA_JSON_CODEC.
NEROVA_JSON_CODEC_DEFINE(nerova::api::ControllersConfig);
NEROVA_JSON_CODEC_DEFINE(nerova::api::KubeControllersConfigurationSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::KubeControllersConfigurationStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::api::KubeControllersConfiguration);
NEROVA_JSON_CODEC_DEFINE(nerova::api::KubeControllersConfigurationList);
