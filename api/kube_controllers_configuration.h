#pragma once
// api/kube_controllers_configuration.h: the kube-controllers configuration kind.
//
//   KubeControllersConfiguration, KubeControllersConfigurationList   the kind ("default") and list
//   KubeControllersConfigurationSpec     logging, health, metrics and profiling ports, controllers
//   KubeControllersConfigurationStatus   the configuration in force and the variables that made it
//   ControllersConfig                    one optional entry per controller; absent: not running
//   NodeControllerConfig, PolicyControllerConfig, WorkloadEndpointControllerConfig,
//   ServiceAccountControllerConfig, NamespaceControllerConfig, LoadBalancerControllerConfig,
//   MigrationControllerConfig            the controllers' own settings
//   AutoHostEndpointConfig, Template     automatic host endpoints for nodes
//   kKubeControllersConfigurationChecks  the resource definition's checks on a spec
//   ApplySchemaDefaults                  the defaults the definition's schema fills in
//
//   api::KubeControllersConfiguration kcc{.metadata = {.name = "default"}};
//   kcc.spec.controllers.node = api::NodeControllerConfig{.syncLabels = "Enabled"};
//
// "controllers" is always written ({} with no entry) and so is "status" ({} when empty);
// durations are written as Go writes them ("5m0s").

#include "api/crd_check.h"
#include "api/frame.h"
#include "lib/std/json/fields.h"
#include "platform/k8s/meta/duration.h"
#include "lib/std/sortedmap/map.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {

/// Whether a controller's optional behaviour runs.
using ControllerMode = std::string;
inline constexpr std::string_view kControllerModeEnabled = "Enabled";
inline constexpr std::string_view kControllerModeDisabled = "Disabled";

/// Which LoadBalancer services get an address from the system's IPAM.
using AssignIPs = std::string;
inline constexpr std::string_view kAssignIPsAllServices = "AllServices";
inline constexpr std::string_view kAssignIPsRequestedServicesOnly = "RequestedServicesOnly";

/// Whether a default host endpoint is made for each node.
using DefaultHostEndpointMode = std::string;
inline constexpr std::string_view kDefaultHostEndpointEnabled = "Enabled";
inline constexpr std::string_view kDefaultHostEndpointDisabled = "Disabled";

/// One template of automatic host endpoints.
struct Template {
  /// Appended to the end of the generated host endpoint's name.
  std::string generateName{};
  /// Only node addresses inside these CIDRs become the endpoint's expected addresses.
  std::optional<std::vector<std::string>> interfaceCIDRs{};
  /// A host endpoint is made for each node interface whose name matches.
  std::string interfacePattern{};
  /// Put on the generated endpoint, overriding node labels of the same key.
  std::optional<stdx::sortedmap::StringMap> labels{};
  std::optional<stdx::sortedmap::StringMap> annotations{};
  std::string nodeSelector{};

  friend bool operator==(const Template&, const Template&) = default;
  NEROVA_JSON_CODEC(Template);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Template", json::Field("generateName", &Template::generateName, json::kOmitEmpty,
                                    "omitempty,name"),
                        json::Field("interfaceCIDRs", &Template::interfaceCIDRs, json::kOmitEmpty, "cidrs"),
                        json::Field("interfacePattern", &Template::interfacePattern, json::kOmitEmpty,
                                    "omitempty,regexp"),
                        json::Field("labels", &Template::labels, json::kOmitEmpty, "omitempty,labels"),
                        json::Field("annotations", &Template::annotations, json::kOmitEmpty),
                        json::Field("nodeSelector", &Template::nodeSelector, json::kOmitEmpty, "omitempty,selector"));
  }
};

/// Syncing of nodes to host endpoints.
struct AutoHostEndpointConfig {
  /// "Enabled" or "Disabled" (default): a host endpoint for every node.
  std::string autoCreate{};
  DefaultHostEndpointMode createDefaultHostEndpoint{};
  std::optional<std::vector<Template>> templates{};

  friend bool operator==(const AutoHostEndpointConfig&, const AutoHostEndpointConfig&) = default;
  NEROVA_JSON_CODEC(AutoHostEndpointConfig);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("AutoHostEndpointConfig",
                        json::Field("autoCreate", &AutoHostEndpointConfig::autoCreate, json::kOmitEmpty,
                                    "omitempty,oneof=Enabled Disabled"),
                        json::Field("createDefaultHostEndpoint", &AutoHostEndpointConfig::createDefaultHostEndpoint,
                                    json::kOmitEmpty, "omitempty,createDefaultHostEndpoint"),
                        json::Field("templates", &AutoHostEndpointConfig::templates, json::kOmitEmpty,
                                    "omitempty,dive"));
  }
};

/// The node controller.
struct NodeControllerConfig {
  std::optional<platform::k8s::meta::Duration> reconcilerPeriod{};
  /// "Enabled" (default) or "Disabled": copy Kubernetes node labels to the system's nodes.
  std::string syncLabels{};
  /// Absent: no host endpoints are made.
  std::optional<AutoHostEndpointConfig> hostEndpoint{};
  /// How long an address must look unused before it counts as leaked; 0 turns that off.
  std::optional<platform::k8s::meta::Duration> leakGracePeriod{};

  friend bool operator==(const NodeControllerConfig&, const NodeControllerConfig&) = default;
  NEROVA_JSON_CODEC(NodeControllerConfig);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NodeControllerConfig",
                        json::Field("reconcilerPeriod", &NodeControllerConfig::reconcilerPeriod, json::kOmitEmpty),
                        json::Field("syncLabels", &NodeControllerConfig::syncLabels, json::kOmitEmpty,
                                    "omitempty,oneof=Enabled Disabled"),
                        json::Field("hostEndpoint", &NodeControllerConfig::hostEndpoint, json::kOmitEmpty),
                        json::Field("leakGracePeriod", &NodeControllerConfig::leakGracePeriod, json::kOmitEmpty));
  }
};

namespace internal {

// The controllers whose only setting is the reconciliation period.
template <class Name>
struct ReconcilerOnlyConfig {
  std::optional<platform::k8s::meta::Duration> reconcilerPeriod{};

  friend bool operator==(const ReconcilerOnlyConfig&, const ReconcilerOnlyConfig&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields(Name::kName,
                        json::Field("reconcilerPeriod", &ReconcilerOnlyConfig::reconcilerPeriod, json::kOmitEmpty));
  }
};

struct PolicyControllerName {
  static constexpr std::string_view kName = "PolicyControllerConfig";
};
struct WorkloadEndpointControllerName {
  static constexpr std::string_view kName = "WorkloadEndpointControllerConfig";
};
struct ServiceAccountControllerName {
  static constexpr std::string_view kName = "ServiceAccountControllerConfig";
};
struct NamespaceControllerName {
  static constexpr std::string_view kName = "NamespaceControllerConfig";
};

}  // namespace internal

/// The policy controller: its period of full reconciliation with the datastore.
using PolicyControllerConfig = internal::ReconcilerOnlyConfig<internal::PolicyControllerName>;
/// The workload-endpoint controller.
using WorkloadEndpointControllerConfig = internal::ReconcilerOnlyConfig<internal::WorkloadEndpointControllerName>;
/// The service-account controller.
using ServiceAccountControllerConfig = internal::ReconcilerOnlyConfig<internal::ServiceAccountControllerName>;
/// The namespace controller.
using NamespaceControllerConfig = internal::ReconcilerOnlyConfig<internal::NamespaceControllerName>;

/// The load-balancer address controller.
struct LoadBalancerControllerConfig {
  AssignIPs assignIPs{};

  friend bool operator==(const LoadBalancerControllerConfig&, const LoadBalancerControllerConfig&) = default;
  NEROVA_JSON_CODEC(LoadBalancerControllerConfig);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("LoadBalancerControllerConfig",
                        json::Field("assignIPs", &LoadBalancerControllerConfig::assignIPs, json::kOmitEmpty));
  }
};

/// The migration controllers.
struct MigrationControllerConfig {
  ControllerMode policyNameMigrator{};

  friend bool operator==(const MigrationControllerConfig&, const MigrationControllerConfig&) = default;
  NEROVA_JSON_CODEC(MigrationControllerConfig);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields(
        "MigrationControllerConfig",
        json::Field("policyNameMigrator", &MigrationControllerConfig::policyNameMigrator, json::kOmitEmpty,
                    "omitempty,oneof=Enabled Disabled"));
  }
};

/// Which controllers run: an absent entry means that controller does not run.
struct ControllersConfig {
  std::optional<NodeControllerConfig> node{};
  std::optional<PolicyControllerConfig> policy{};
  std::optional<WorkloadEndpointControllerConfig> workloadEndpoint{};
  std::optional<ServiceAccountControllerConfig> serviceAccount{};
  std::optional<NamespaceControllerConfig> namespaceController{};
  std::optional<LoadBalancerControllerConfig> loadBalancer{};
  std::optional<MigrationControllerConfig> migration{};

  friend bool operator==(const ControllersConfig&, const ControllersConfig&) = default;
  NEROVA_JSON_CODEC(ControllersConfig);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using C = ControllersConfig;
    return json::Fields("ControllersConfig", json::Field("node", &C::node, json::kOmitEmpty),
                        json::Field("policy", &C::policy, json::kOmitEmpty),
                        json::Field("workloadEndpoint", &C::workloadEndpoint, json::kOmitEmpty),
                        json::Field("serviceAccount", &C::serviceAccount, json::kOmitEmpty),
                        json::Field("namespace", &C::namespaceController, json::kOmitEmpty),
                        json::Field("loadBalancer", &C::loadBalancer, json::kOmitEmpty),
                        json::Field("migration", &C::migration, json::kOmitEmpty));
  }
};

/// The desired state of a KubeControllersConfiguration.
struct KubeControllersConfigurationSpec {
  /// One of Trace, Debug, Info (default), Warning, Error, Fatal, Panic.
  std::string logSeverityScreen{};
  /// "Enabled" or "Disabled".
  std::string healthChecks{};
  /// Period between etcd v3 compaction requests; 0 disables them.
  std::optional<platform::k8s::meta::Duration> etcdV3CompactionPeriod{};
  /// TCP port of the metrics server (0 to 65535); 0 disables it.
  std::optional<int64_t> prometheusMetricsPort{};
  ControllersConfig controllers{};
  /// Port serving memory and processor profiles; absent: no profiling.
  std::optional<int32_t> debugProfilePort{};
  /// Address the profiling port binds to (default localhost).
  std::optional<std::string> debugProfileHost{};

  friend bool operator==(const KubeControllersConfigurationSpec&, const KubeControllersConfigurationSpec&) = default;
  NEROVA_JSON_CODEC(KubeControllersConfigurationSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = KubeControllersConfigurationSpec;
    return json::Fields("KubeControllersConfigurationSpec",
                        json::Field("logSeverityScreen", &S::logSeverityScreen, json::kOmitEmpty),
                        json::Field("healthChecks", &S::healthChecks, json::kOmitEmpty,
                                    "omitempty,oneof=Enabled Disabled"),
                        json::Field("etcdV3CompactionPeriod", &S::etcdV3CompactionPeriod, json::kOmitEmpty),
                        json::Field("prometheusMetricsPort", &S::prometheusMetricsPort, json::kOmitEmpty),
                        json::Field("controllers", &S::controllers),
                        json::Field("debugProfilePort", &S::debugProfilePort, json::kOmitEmpty),
                        json::Field("debugProfileHost", &S::debugProfileHost, json::kOmitEmpty));
  }
};

/// The observed state of a KubeControllersConfiguration.
struct KubeControllersConfigurationStatus {
  /// The configuration in force once the controllers' environment variables were merged in.
  std::optional<KubeControllersConfigurationSpec> runningConfig{};
  /// The environment variables that changed the configuration in force.
  std::optional<stdx::sortedmap::StringMap> environmentVars{};

  friend bool operator==(const KubeControllersConfigurationStatus&,
                         const KubeControllersConfigurationStatus&) = default;
  NEROVA_JSON_CODEC(KubeControllersConfigurationStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = KubeControllersConfigurationStatus;
    return json::Fields("KubeControllersConfigurationStatus",
                        json::Field("runningConfig", &S::runningConfig, json::kOmitEmpty),
                        json::Field("environmentVars", &S::environmentVars, json::kOmitEmpty));
  }
};

/// KubeControllersConfiguration: the Kubernetes controllers' configuration; its status is held by
/// value and always written.
NEROVA_API_KIND_WITH_STATUS(KubeControllersConfiguration, KubeControllersConfigurationStatus,
                            ::nerova::stdx::json::Omit::kNever);

/// Fills what the definition's schema fills in for an absent field: healthChecks "Enabled",
/// prometheusMetricsPort 9094, a load-balancer entry's assignIPs "AllServices" and a migration
/// entry's policyNameMigrator "Enabled". Present values are left as they are. The schema fills
/// the same into a status's runningConfig, so apply it there too when one is present.
void ApplySchemaDefaults(KubeControllersConfigurationSpec& spec);

namespace internal {

bool KccLogSeverityIsKnown(const KubeControllersConfigurationSpec& s);
bool KccHealthChecksIsKnown(const KubeControllersConfigurationSpec& s);
bool KccPrometheusMetricsPortInRange(const KubeControllersConfigurationSpec& s);
bool KccDebugProfilePortInRange(const KubeControllersConfigurationSpec& s);
bool KccDebugProfileHostIsValid(const KubeControllersConfigurationSpec& s);
bool KccSyncLabelsIsKnown(const KubeControllersConfigurationSpec& s);
bool KccAutoCreateIsKnown(const KubeControllersConfigurationSpec& s);
bool KccCreateDefaultHostEndpointIsKnown(const KubeControllersConfigurationSpec& s);
bool KccTemplateGenerateNamesFit(const KubeControllersConfigurationSpec& s);
bool KccTemplateNodeSelectorsFit(const KubeControllersConfigurationSpec& s);
bool KccAssignIPsIsKnown(const KubeControllersConfigurationSpec& s);
bool KccPolicyNameMigratorIsKnown(const KubeControllersConfigurationSpec& s);

}  // namespace internal

/// The checks of the KubeControllersConfiguration definition on a spec (also the resource spec of a
/// status's runningConfig). An empty text passes where the field is omitted when empty.
inline constexpr CrdCheck<KubeControllersConfigurationSpec> kKubeControllersConfigurationChecks[] = {
    {"logSeverityScreen is a known severity", FieldErrorReason::kInvalid,
     "spec.logSeverityScreen in body should be one of [Trace Debug Info Warning Error Fatal Panic]",
     internal::KccLogSeverityIsKnown},
    {"healthChecks is Enabled or Disabled", FieldErrorReason::kInvalid,
     "spec.healthChecks in body should be one of [Enabled Disabled]", internal::KccHealthChecksIsKnown},
    {"prometheusMetricsPort from 0 to 65535", FieldErrorReason::kInvalid,
     "spec.prometheusMetricsPort in body should be between 0 and 65535", internal::KccPrometheusMetricsPortInRange},
    {"debugProfilePort from 0 to 65535", FieldErrorReason::kInvalid,
     "spec.debugProfilePort in body should be between 0 and 65535", internal::KccDebugProfilePortInRange},
    {"debugProfileHost is 1 to 64 host characters", FieldErrorReason::kInvalid,
     "spec.debugProfileHost in body should be 1 to 64 characters matching '^[a-zA-Z0-9:._+-]+$'",
     internal::KccDebugProfileHostIsValid},
    {"node syncLabels is Enabled or Disabled", FieldErrorReason::kInvalid,
     "spec.controllers.node.syncLabels in body should be one of [Enabled Disabled]", internal::KccSyncLabelsIsKnown},
    {"hostEndpoint autoCreate is Enabled or Disabled", FieldErrorReason::kInvalid,
     "spec.controllers.node.hostEndpoint.autoCreate in body should be one of [Enabled Disabled]",
     internal::KccAutoCreateIsKnown},
    {"hostEndpoint createDefaultHostEndpoint is Enabled or Disabled", FieldErrorReason::kInvalid,
     "spec.controllers.node.hostEndpoint.createDefaultHostEndpoint in body should be one of [Enabled Disabled]",
     internal::KccCreateDefaultHostEndpointIsKnown},
    {"template generateName at most 253 characters", FieldErrorReason::kInvalid,
     "spec.controllers.node.hostEndpoint.templates.generateName in body should be at most 253 chars long",
     internal::KccTemplateGenerateNamesFit},
    {"template nodeSelector at most 1024 characters", FieldErrorReason::kInvalid,
     "spec.controllers.node.hostEndpoint.templates.nodeSelector in body should be at most 1024 chars long",
     internal::KccTemplateNodeSelectorsFit},
    {"loadBalancer assignIPs is a known mode", FieldErrorReason::kInvalid,
     "spec.controllers.loadBalancer.assignIPs in body should be one of [AllServices RequestedServicesOnly]",
     internal::KccAssignIPsIsKnown},
    {"migration policyNameMigrator is Enabled or Disabled", FieldErrorReason::kInvalid,
     "spec.controllers.migration.policyNameMigrator in body should be one of [Enabled Disabled]",
     internal::KccPolicyNameMigratorIsKnown},
};

}  // namespace nerova::api
