#pragma once
// lib/backend/model/policy_key.h: the keys of v1 policies and the names of v3 policies.
//
//   PolicyKey               a policy by kind, namespace and name; its value is the v1 Policy
//   LegacyPolicyKey         the same with the tier, read from the older tier-based path form;
//                           never written, only upgraded into a PolicyKey
//   ParseLegacyPolicyName   a legacy path's tier and name split into name, namespace, kind, tier
//   DeterminePolicyName     the name a stored v3 policy object stands for
//
//   PolicyKey key{.name = "allow-dns", .namespaceName = "prod", .kind = "NetworkPolicy"};
//   key.DefaultPath()   -> "/nerova/v1/policy/NetworkPolicy/prod/allow-dns"
//   LegacyPolicyKey old = ParseLegacyPolicyName("default", "prod/staged:p");
//   old.Upgrade()       -> PolicyKey{"p", "prod", "StagedNetworkPolicy"}
//
// No segment of a policy path is escaped, so a name holding "/" or "%" does not read back into
// the same key; names are validated before they reach a key.

#include "lib/backend/model/key.h"
#include "lib/std/sortedmap/map.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::backend::model {

/// A v1 policy: its kind (a v3 policy kind name), namespace (empty for cluster-wide kinds) and
/// name. The policy's tier lives in its value.
struct PolicyKey {
  std::string name{};
  std::string namespaceName{};
  std::string kind{};

  /// "Policy(Name=%s, Namespace=%s, Kind=%s)".
  std::string String() const;
  /// "/nerova/v1/policy/<kind>/<namespace>/<name>", nothing escaped; a cluster-wide policy has
  /// an empty namespace segment. Insufficient identifiers, tested in this order: "name",
  /// "kind", then "namespace" for the kinds NetworkPolicy, StagedNetworkPolicy and
  /// StagedKubernetesNetworkPolicy.
  Result<std::string> DefaultPath() const;
  /// The same path as DefaultPath.
  Result<std::string> DefaultDeletePath() const;
  /// The stored bytes as a Policy.
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;

  friend bool operator==(const PolicyKey&, const PolicyKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const PolicyKey& k) {
    return H::combine(std::move(h), k.name, k.namespaceName, k.kind);
  }
};

/// A policy named by the older tier-based path form. It exists only to be upgraded: asking it
/// for a path is a programming error (a panic-level line, which throws Panic).
struct LegacyPolicyKey {
  std::string name{};
  std::string namespaceName{};
  std::string kind{};
  std::string tier{};

  /// "LegacyPolicy(Name=%s, Namespace=%s, Kind=%s, Tier=%s)".
  std::string String() const;
  /// Never returns: logs "LegacyPolicyKey should not be used except to generate a modern
  /// PolicyKey" at panic level.
  Result<std::string> DefaultPath() const;
  /// Never returns, as DefaultPath.
  Result<std::string> DefaultDeletePath() const;
  /// The stored bytes decoded as for the upgraded PolicyKey, with the policy's tier set to
  /// this key's tier.
  Result<Value> ParseValue(std::string_view bytes) const;
  ValueType GetValueType() const;
  /// The PolicyKey with the same name, namespace and kind; the tier stays in the value.
  PolicyKey Upgrade() const;

  friend bool operator==(const LegacyPolicyKey&, const LegacyPolicyKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const LegacyPolicyKey& k) {
    return H::combine(std::move(h), k.name, k.namespaceName, k.kind, k.tier);
  }
};

/// The legacy path's tier and name (both unescaped) as a key. The namespace is the name's part
/// before its first "/"; prefixes of the rest give the kind:
///   ns/knp.default.x -> KubernetesNetworkPolicy x      ns/staged:knp.default.x -> StagedKubernetesNetworkPolicy x
///   ns/staged:x      -> StagedNetworkPolicy x          ns/x                    -> NetworkPolicy x
///   staged:x         -> StagedGlobalNetworkPolicy x    kcnp.x                  -> KubernetesClusterNetworkPolicy x
///   x                -> GlobalNetworkPolicy x
/// The tier is kept as given. Never fails.
LegacyPolicyKey ParseLegacyPolicyName(std::string_view tier, std::string_view name);

/// The annotation under which a v3 policy object may carry its metadata: the annotation domain
/// followed by "/metadata".
const std::string& PolicyMetadataAnnotation();

/// The name a stored v3 policy object named name, in tier tier, stands for:
/// - when annotations hold a non-empty metadata annotation (PolicyMetadataAnnotation), the name
///   in that JSON object metadata; the annotation is then removed from annotations (the
///   caller's map is changed). Malformed JSON fails with "CRD annotation %q contained invalid
///   JSON: %w", exposing the decoding error, and leaves annotations as they were;
/// - otherwise, in tier "default" or "", name without a leading "default."; else name.
Result<std::string> DeterminePolicyName(std::string_view name, std::string_view tier,
                                        std::optional<stdx::sortedmap::StringMap>& annotations);

}  // namespace nerova::backend::model
