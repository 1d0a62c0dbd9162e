#pragma once
// lib/backend/model/resource.h: whole v3 resource records in the datastore.
//
//   ResourceInfo              one registered kind: its name, plural, and the record its stored
//                             JSON decodes into
//   ResourceInfoForKind       a kind's entry, the kind compared without regard to case
//   ResourceInfoForPlural     a plural's entry (plurals are registered in lower case)
//   IsNamespaced              whether a kind, written exactly as registered, is namespaced
//   ResourceKey               the key of one resource object
//   ResourceListOptions       a set of resource objects: the path root to list, and the
//                             matching of listed paths back into keys
//
//   ResourceKey key{.name = "allow-dns", .namespaceName = "prod", .kind = "NetworkPolicy"};
//   key.DefaultPath()     -> "/nerova/resources/v3/nerova.dev/networkpolicies/prod/allow-dns"
//   NEROVA_TRY(Value value, key.ParseValue(bytes));
//   const api::NetworkPolicy* policy = value.Get<api::NetworkPolicy>();
//
//   ResourceListOptions list{.namespaceName = "prod", .kind = "NetworkPolicy"};
//   list.DefaultPathRoot()                   -> ".../networkpolicies/prod"
//   list.KeyFromDefaultPath(".../networkpolicies/prod/allow-dns")   -> the key above
//
// The registry is built on first use (at start-up) and only read afterwards, by any number of
// threads without locks. Kinds are taken from constants: a key whose kind is written in
// another case finds its entry but counts as cluster-wide, so its path has no namespace.
// Nothing in a resource path is escaped or checked.

#include "lib/backend/model/key.h"
#include "platform/k8s/meta/label_selector.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::backend::model {

// The registered kinds, for keys and list options to take their kinds from. The internal kinds
// Node, WorkloadEndpoint, IPAMConfig, BlockAffinity and LiveMigration have theirs in
// lib/apis/internalapi (kKindNode and so on).
inline constexpr std::string_view kKindBGPPeer = "BGPPeer";
inline constexpr std::string_view kKindBGPConfiguration = "BGPConfiguration";
inline constexpr std::string_view kKindClusterInformation = "ClusterInformation";
inline constexpr std::string_view kKindTovakConfiguration = "TovakConfiguration";
inline constexpr std::string_view kKindGlobalNetworkPolicy = "GlobalNetworkPolicy";
inline constexpr std::string_view kKindStagedGlobalNetworkPolicy = "StagedGlobalNetworkPolicy";
inline constexpr std::string_view kKindHostEndpoint = "HostEndpoint";
inline constexpr std::string_view kKindGlobalNetworkSet = "GlobalNetworkSet";
inline constexpr std::string_view kKindIPPool = "IPPool";
inline constexpr std::string_view kKindIPReservation = "IPReservation";
inline constexpr std::string_view kKindNetworkPolicy = "NetworkPolicy";
inline constexpr std::string_view kKindStagedNetworkPolicy = "StagedNetworkPolicy";
inline constexpr std::string_view kKindStagedKubernetesNetworkPolicy = "StagedKubernetesNetworkPolicy";
inline constexpr std::string_view kKindKubernetesEndpointSlice = "KubernetesEndpointSlice";
inline constexpr std::string_view kKindNetworkSet = "NetworkSet";
inline constexpr std::string_view kKindTier = "Tier";
inline constexpr std::string_view kKindNerovaNodeStatus = "NerovaNodeStatus";
inline constexpr std::string_view kKindProfile = "Profile";
inline constexpr std::string_view kKindKubeControllersConfiguration = "KubeControllersConfiguration";
inline constexpr std::string_view kKindBGPFilter = "BGPFilter";
inline constexpr std::string_view kKindIPAMConfiguration = "IPAMConfiguration";
inline constexpr std::string_view kKindKubernetesService = "KubernetesService";
/// A Kubernetes network policy in its converted form (a v3 NetworkPolicy record).
inline constexpr std::string_view kKindKubernetesNetworkPolicy = "KubernetesNetworkPolicy";
/// A Kubernetes cluster network policy in its converted form (a v3 GlobalNetworkPolicy record).
inline constexpr std::string_view kKindKubernetesClusterNetworkPolicy = "KubernetesClusterNetworkPolicy";

struct ResourceKey;

/// One registered kind. Entries live as long as the process.
class ResourceInfo {
 public:
  virtual ~ResourceInfo() = default;
  /// The kind as registered ("NetworkPolicy").
  virtual std::string_view Kind() const = 0;
  /// The kind in lower case.
  virtual std::string_view KindLower() const = 0;
  /// A new record of the entry's type decoded from bytes; a failure is logged at warning
  /// level (naming key) and returned.
  virtual Result<Value> ParseValue(const ResourceKey& key, std::string_view bytes) const = 0;
  /// The plural in lower case: the kind's path segment.
  virtual std::string_view Plural() const = 0;
  /// The record type stored values of the kind decode into.
  virtual ValueType TypeOf() const = 0;
};

/// The entry of kind, compared without regard to (ASCII) case; null when not registered.
const ResourceInfo* ResourceInfoForKind(std::string_view kind);
/// The entry whose plural is exactly plural (plurals are lower case); null when none.
const ResourceInfo* ResourceInfoForPlural(std::string_view plural);
/// True when kind is, exactly and in the same case, one of the namespaced kinds: NetworkSet,
/// LiveMigration, NetworkPolicy, WorkloadEndpoint, KubernetesService, StagedNetworkPolicy,
/// KubernetesEndpointSlice, KubernetesNetworkPolicy, StagedKubernetesNetworkPolicy.
bool IsNamespaced(std::string_view kind);

/// One v3 resource object (or internal or converted Kubernetes object) by kind, namespace and
/// name. The namespace counts only for namespaced kinds.
struct ResourceKey {
  std::string name{};
  std::string namespaceName{};
  /// Normally as registered; looked up without regard to case.
  std::string kind{};

  /// "Kind(namespace/name)" for a namespaced kind, else "Kind(name)".
  std::string String() const;
  /// "/nerova/resources/v3/<group>/<plural>/<namespace>/<name>" for a namespaced kind,
  /// ".../<plural>/<name>" otherwise; "couldn't convert key: <String()>" for an unregistered
  /// kind. Empty fields leave empty segments.
  Result<std::string> DefaultPath() const;
  /// The same path as DefaultPath.
  Result<std::string> DefaultDeletePath() const;
  /// The stored bytes as the kind's record; the four v3 policy records (the converted
  /// Kubernetes kinds among them) get the name DeterminePolicyName gives. "unknown resource
  /// kind: <kind>" for an unregistered kind.
  Result<Value> ParseValue(std::string_view bytes) const;
  /// The kind's record type, or "unknown resource kind: <kind>".
  Result<ValueType> GetValueType() const;
  const std::string& GetNamespace() const { return namespaceName; }

  friend bool operator==(const ResourceKey&, const ResourceKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ResourceKey& k) {
    return H::combine(std::move(h), k.name, k.namespaceName, k.kind);
  }
};

/// A set of resource objects of one kind, optionally narrowed to a namespace and a name (or a
/// name prefix). Asking for the root or matching a path with an unregistered kind is a
/// programming error: "Unexpected resource kind: <kind>" is logged at panic level, which
/// throws Panic.
struct ResourceListOptions {
  /// When set, the name to match, or with prefix the start of the names to match.
  std::string name{};
  /// When set, the namespace to match (namespaced kinds).
  std::string namespaceName{};
  /// The kind to list; required.
  std::string kind{};
  /// name is a prefix of the names to match.
  bool prefix = false;
  /// For backends that filter by labels; no part of paths or path matching.
  std::optional<platform::k8s::meta::LabelSelector> labelSelector{};

  const std::optional<platform::k8s::meta::LabelSelector>& GetLabelSelector() const { return labelSelector; }
  /// The key path names when path is
  /// "/nerova/resources/v3/<group>/<plural>/<namespace>/<name>" (namespaced kinds) or
  /// ".../<plural>/<name>" (other kinds), with non-empty segments, the kind's own plural, and
  /// the namespace and name (or name prefix) these options ask for; nothing otherwise, the
  /// reason logged at debug level. The key carries kind as written here.
  std::optional<Key> KeyFromDefaultPath(std::string_view path) const;
  /// "/nerova/resources/v3/<group>/<plural>", then "/<namespace>" for a namespaced kind when
  /// set, then "/<name>" when set, except for a namespaced kind without a namespace. Never
  /// ends in "/".
  std::string DefaultPathRoot() const;
  /// True when the root's last segment is a partial name: prefix, name and kind are set, and
  /// the namespace is set or the kind is cluster-wide.
  bool IsLastSegmentPrefix() const;
  /// "Kind([namespace/]name-or-*[*][ matching <selector>])", e.g. "NetworkPolicy(ns/web*)".
  std::string String() const;

  friend bool operator==(const ResourceListOptions&, const ResourceListOptions&) = default;
};

}  // namespace nerova::backend::model
