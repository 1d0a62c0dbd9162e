#pragma once
// lib/apis/internalapi/live_migration.h: one live migration of a KubeVirt virtual machine.
//
//   LiveMigration, LiveMigrationList   the kind (namespaced, group "nerova.dev/v3") and its list
//   LiveMigrationSpec                  the source workload and how to find the target endpoint
//   LiveMigrationSource, LiveMigrationTarget
//   WorkloadIdentifier, WorkloadEndpointIdentifier
//
//   LiveMigration m{.typeMeta = {.kind = std::string(kKindLiveMigration),
//                                .apiVersion = std::string(api::constants::kGroupVersion)},
//                   .metadata = {.name = "migration-1", .namespaceName = "vms"}};
//   m.spec.target = LiveMigrationTarget{.selector = "kubevirt.io/vmi-name == 'vm-1'"};
//
// The Kubernetes datastore builds these objects from KubeVirt migrations; no resource
// definition exists for the kind. Every field is left out of the JSON when empty or absent,
// "metadata" and "spec" are always written.

#include "api/frame.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <optional>
#include <string>
#include <string_view>

namespace nerova::apis::internalapi {

inline constexpr std::string_view kKindLiveMigration = "LiveMigration";

/// A workload: its node, orchestrator ("k8s" for pods) and ID (for pods "<namespace>/<pod>").
struct WorkloadIdentifier {
  std::string hostname{};
  std::string orchestratorID{};
  std::string workloadID{};

  friend bool operator==(const WorkloadIdentifier&, const WorkloadIdentifier&) = default;
  NEROVA_JSON_CODEC(WorkloadIdentifier);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("WorkloadIdentifier", json::Field("hostname", &WorkloadIdentifier::hostname, json::kOmitEmpty),
                        json::Field("orchestratorID", &WorkloadIdentifier::orchestratorID, json::kOmitEmpty),
                        json::Field("workloadID", &WorkloadIdentifier::workloadID, json::kOmitEmpty));
  }
};

/// A workload endpoint: the workload's identifiers and the endpoint (interface) within it.
struct WorkloadEndpointIdentifier {
  std::string hostname{};
  std::string orchestratorID{};
  std::string workloadID{};
  std::string endpointID{};

  friend bool operator==(const WorkloadEndpointIdentifier&, const WorkloadEndpointIdentifier&) = default;
  NEROVA_JSON_CODEC(WorkloadEndpointIdentifier);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("WorkloadEndpointIdentifier",
                        json::Field("hostname", &WorkloadEndpointIdentifier::hostname, json::kOmitEmpty),
                        json::Field("orchestratorID", &WorkloadEndpointIdentifier::orchestratorID, json::kOmitEmpty),
                        json::Field("workloadID", &WorkloadEndpointIdentifier::workloadID, json::kOmitEmpty),
                        json::Field("endpointID", &WorkloadEndpointIdentifier::endpointID, json::kOmitEmpty));
  }
};

/// The workload being migrated.
struct LiveMigrationSource {
  std::optional<WorkloadIdentifier> workload{};
  std::optional<WorkloadEndpointIdentifier> workloadEndpoint{};

  friend bool operator==(const LiveMigrationSource&, const LiveMigrationSource&) = default;
  NEROVA_JSON_CODEC(LiveMigrationSource);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("LiveMigrationSource",
                        json::Field("workload", &LiveMigrationSource::workload, json::kOmitEmpty),
                        json::Field("workloadEndpoint", &LiveMigrationSource::workloadEndpoint, json::kOmitEmpty));
  }
};

/// How to find the workload endpoint that receives the migrated workload.
struct LiveMigrationTarget {
  /// Selects the target workload endpoint(s); a selector expression when present.
  std::optional<std::string> selector{};
  std::optional<WorkloadEndpointIdentifier> workloadEndpoint{};

  friend bool operator==(const LiveMigrationTarget&, const LiveMigrationTarget&) = default;
  NEROVA_JSON_CODEC(LiveMigrationTarget);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("LiveMigrationTarget",
                        json::Field("selector", &LiveMigrationTarget::selector, json::kOmitEmpty, "omitempty,selector"),
                        json::Field("workloadEndpoint", &LiveMigrationTarget::workloadEndpoint, json::kOmitEmpty));
  }
};

/// The desired state of a LiveMigration.
struct LiveMigrationSpec {
  std::optional<LiveMigrationSource> source{};
  std::optional<LiveMigrationTarget> target{};

  friend bool operator==(const LiveMigrationSpec&, const LiveMigrationSpec&) = default;
  NEROVA_JSON_CODEC(LiveMigrationSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("LiveMigrationSpec", json::Field("source", &LiveMigrationSpec::source, json::kOmitEmpty),
                        json::Field("target", &LiveMigrationSpec::target, json::kOmitEmpty));
  }
};

/// LiveMigration: one migration of a virtual machine, in the namespace of its KubeVirt object.
NEROVA_API_KIND(LiveMigration);

}  // namespace nerova::apis::internalapi
