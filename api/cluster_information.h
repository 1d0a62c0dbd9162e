#pragma once
// api/cluster_information.h: cluster information: facts about the cluster as a whole.
//
//   ClusterInformation, ClusterInformationList   the kind (cluster-wide) and its list
//   ClusterInformationSpec   identifier, cluster type, product version, readiness, variant
//   kClusterInformationName  "default", the one object the system keeps
//
//   ClusterInformationSpec spec{.clusterGUID = "4c1b0f0e9a7d4b4e8b7f3a2c1d0e9f8a",
//                               .clusterType = "k8s,kdd", .datastoreReady = true};
//   json::Encode(spec);   // {"clusterGUID":"4c1b...","clusterType":"k8s,kdd","datastoreReady":true}
//
// The system creates the object when a component first initialises the datastore and keeps it
// up to date: the identifier is drawn once and never replaced, the version follows the running
// product, datastoreReady is set to true only when absent, and new cluster type words are
// appended. It is not meant to be edited by hand.

#include "api/frame.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <optional>
#include <string>
#include <string_view>

namespace nerova::api {

/// The name of the one ClusterInformation object.
inline constexpr std::string_view kClusterInformationName = "default";
/// The cluster type word of a cluster whose datastore is the Kubernetes API.
inline constexpr std::string_view kClusterTypeKubernetesDatastore = "kdd";

/// The desired state of a ClusterInformation.
struct ClusterInformationSpec {
  /// The cluster's identifier: 32 lower-case hexadecimal digits of a random UUID.
  std::string clusterGUID{};
  /// Comma-separated words describing the cluster and how it was set up.
  std::string clusterType{};
  /// The product version running in the cluster.
  std::string nerovaVersion{};
  /// False while a large datastore migration runs; readers of the datastore wait for true.
  /// Written only when present, also when false.
  std::optional<bool> datastoreReady{};
  /// Which variant of the product is active.
  std::string variant{};

  friend bool operator==(const ClusterInformationSpec&, const ClusterInformationSpec&) = default;
  NEROVA_JSON_CODEC(ClusterInformationSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = ClusterInformationSpec;
    return json::Fields("ClusterInformationSpec",
                        json::Field("clusterGUID", &S::clusterGUID, json::kOmitEmpty, "omitempty"),
                        json::Field("clusterType", &S::clusterType, json::kOmitEmpty, "omitempty"),
                        json::Field("nerovaVersion", &S::nerovaVersion, json::kOmitEmpty, "omitempty"),
                        json::Field("datastoreReady", &S::datastoreReady, json::kOmitEmpty),
                        json::Field("variant", &S::variant, json::kOmitEmpty));
  }
};

/// ClusterInformation: facts about the cluster as a whole.
NEROVA_API_KIND(ClusterInformation);

}  // namespace nerova::api
