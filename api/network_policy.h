#pragma once
// api/network_policy.h: the network policy kinds: namespaced and global policies and their staged forms.
//
//   NetworkPolicy, NetworkPolicyList
//   GlobalNetworkPolicy, GlobalNetworkPolicyList
//   StagedNetworkPolicy, StagedNetworkPolicyList
//   StagedGlobalNetworkPolicy, StagedGlobalNetworkPolicyList
//   StagedKubernetesNetworkPolicy, StagedKubernetesNetworkPolicyList
//
// Each kind has the object frame of api/frame.h; its spec (and status) records follow here.

#include "api/frame.h"
#include "lib/std/json/fields.h"

namespace nerova::api {

/// The desired state of a NetworkPolicy.
struct NetworkPolicySpec {
  friend bool operator==(const NetworkPolicySpec&, const NetworkPolicySpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("NetworkPolicySpec"); }
};

/// NetworkPolicy: a namespaced network policy.
NEROVA_API_KIND(NetworkPolicy);

/// The desired state of a GlobalNetworkPolicy.
struct GlobalNetworkPolicySpec {
  friend bool operator==(const GlobalNetworkPolicySpec&, const GlobalNetworkPolicySpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("GlobalNetworkPolicySpec"); }
};

/// GlobalNetworkPolicy: a cluster-wide network policy.
NEROVA_API_KIND(GlobalNetworkPolicy);

/// The desired state of a StagedNetworkPolicy.
struct StagedNetworkPolicySpec {
  friend bool operator==(const StagedNetworkPolicySpec&, const StagedNetworkPolicySpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("StagedNetworkPolicySpec"); }
};

/// StagedNetworkPolicy: a namespaced policy staged for evaluation before it is enforced.
NEROVA_API_KIND(StagedNetworkPolicy);

/// The desired state of a StagedGlobalNetworkPolicy.
struct StagedGlobalNetworkPolicySpec {
  friend bool operator==(const StagedGlobalNetworkPolicySpec&, const StagedGlobalNetworkPolicySpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("StagedGlobalNetworkPolicySpec"); }
};

/// StagedGlobalNetworkPolicy: a cluster-wide policy staged for evaluation before it is enforced.
NEROVA_API_KIND(StagedGlobalNetworkPolicy);

/// The desired state of a StagedKubernetesNetworkPolicy.
struct StagedKubernetesNetworkPolicySpec {
  friend bool operator==(const StagedKubernetesNetworkPolicySpec&, const StagedKubernetesNetworkPolicySpec&) = default;
  static constexpr auto JsonFields() { return stdx::json::Fields("StagedKubernetesNetworkPolicySpec"); }
};

/// StagedKubernetesNetworkPolicy: a staged Kubernetes network policy.
NEROVA_API_KIND(StagedKubernetesNetworkPolicy);

}  // namespace nerova::api
