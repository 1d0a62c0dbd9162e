#include "lib/backend/model/resource.h"

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/constants/constants.h"
#include "api/host_endpoint.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/node_status.h"
#include "api/profile.h"
#include "api/tier.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/model/decode.h"
#include "lib/backend/model/path_text.h"
#include "lib/backend/model/policy_key.h"
#include "lib/std/ascii/ascii.h"
#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/json/json.h"
#include "platform/k8s/core/service.h"
#include "platform/k8s/discovery/endpoint_slice.h"
#include "platform/log/log.h"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace nerova::backend::model {
namespace {

namespace internalapi = apis::internalapi;
namespace log = platform::log;
using stdx::gofmt::ExcerptOf;

using internal::AppendText;
using internal::JoinText;

// Every registered kind and plural is shorter; a longer text cannot name an entry.
constexpr size_t kMaxKindLength = 64;

constexpr std::string_view kPathPrefix = "/nerova/resources/v3/";

// "/nerova/resources/v3/<group>/": where every resource path begins.
const std::string& GroupPathPrefix() {
  static const std::string prefix = JoinText(kPathPrefix, api::constants::kGroup, "/");
  return prefix;
}

// The records whose stored name may be folded (a "default." prefix, or a metadata annotation).
template <class T>
constexpr bool kNamedPolicyRecord =
    std::is_same_v<T, api::NetworkPolicy> || std::is_same_v<T, api::GlobalNetworkPolicy> ||
    std::is_same_v<T, api::StagedNetworkPolicy> || std::is_same_v<T, api::StagedGlobalNetworkPolicy>;

// A registry entry with what the keys need beyond the entry's own operations.
class RegisteredResourceInfo : public ResourceInfo {
 public:
  RegisteredResourceInfo(std::string plural, std::string kindLower, std::string kind)
      : plural_(std::move(plural)),
        kindLower_(std::move(kindLower)),
        kind_(std::move(kind)),
        pathRoot_(JoinText(GroupPathPrefix(), plural_)) {}

  std::string_view Kind() const final { return kind_; }
  std::string_view KindLower() const final { return kindLower_; }
  std::string_view Plural() const final { return plural_; }

  /// "/nerova/resources/v3/<group>/<plural>".
  const std::string& PathRoot() const { return pathRoot_; }
  /// ParseValue, with the stored names of policy records restored.
  virtual Result<Value> ParseStoredValue(const ResourceKey& key, std::string_view bytes) const = 0;

 private:
  std::string plural_;
  std::string kindLower_;
  std::string kind_;
  std::string pathRoot_;
};

// The entry of one record type. The record's codec is compiled in the record's own file: the
// registry lists every kind, and compiling their codecs here would make this the heaviest file
// of the tree.
template <class T>
class ResourceInfoTyped final : public RegisteredResourceInfo {
  static_assert(stdx::json::internal::CompiledCodec<T>, "a registered record declares NEROVA_JSON_CODEC");

 public:
  using RegisteredResourceInfo::RegisteredResourceInfo;

  Result<Value> ParseValue(const ResourceKey& key, std::string_view bytes) const override {
    return Parse(key, bytes, false);
  }
  ValueType TypeOf() const override { return ValueType::Of<T>(); }
  Result<Value> ParseStoredValue(const ResourceKey& key, std::string_view bytes) const override {
    return Parse(key, bytes, true);
  }

 private:
  static Result<Value> Parse(const ResourceKey& key, std::string_view bytes, bool restoreNames) {
    return internal::ParseJSONThen<T>(key, bytes, [restoreNames](T& record) -> Result<void> {
      if constexpr (kNamedPolicyRecord<T>) {
        if (restoreNames) {
          return RestorePolicyName(record);
        }
      } else {
        (void)record;
        (void)restoreNames;
      }
      return Ok();
    });
  }

  static Result<void> RestorePolicyName(T& policy) {
    std::optional<stdx::sortedmap::StringMap> annotations(std::move(policy.metadata.annotations));
    NEROVA_TRY(std::string name, DeterminePolicyName(policy.metadata.name, policy.spec.tier, annotations));
    policy.metadata.name = std::move(name);
    policy.metadata.annotations = std::move(*annotations);
    return Ok();
  }
};

struct Registry {
  std::vector<std::unique_ptr<const RegisteredResourceInfo>> entries;
  // Keyed by views of the entries' own texts.
  absl::flat_hash_map<std::string_view, const RegisteredResourceInfo*> byKind;
  absl::flat_hash_map<std::string_view, const RegisteredResourceInfo*> byPlural;

  template <class T>
  void RegisterResourceInfo(std::string_view kind, std::string_view plural) {
    if (kind.size() > kMaxKindLength || plural.size() > kMaxKindLength) {
      throw Panic("resource kind or plural too long to register: " + std::string(kind));
    }
    auto entry = std::make_unique<const ResourceInfoTyped<T>>(stdx::ascii::ToLower(plural), stdx::ascii::ToLower(kind),
                                                              std::string(kind));
    byKind.insert_or_assign(entry->KindLower(), entry.get());
    byPlural.insert_or_assign(entry->Plural(), entry.get());
    entries.push_back(std::move(entry));
  }
};

Registry BuildRegistry() {
  Registry r;
  r.RegisterResourceInfo<api::BGPPeer>(kKindBGPPeer, "bgppeers");
  r.RegisterResourceInfo<api::BGPConfiguration>(kKindBGPConfiguration, "bgpconfigurations");
  r.RegisterResourceInfo<api::ClusterInformation>(kKindClusterInformation, "clusterinformations");
  r.RegisterResourceInfo<api::TovakConfiguration>(kKindTovakConfiguration, "tovakconfigurations");
  r.RegisterResourceInfo<api::GlobalNetworkPolicy>(kKindGlobalNetworkPolicy, "globalnetworkpolicies");
  r.RegisterResourceInfo<api::StagedGlobalNetworkPolicy>(kKindStagedGlobalNetworkPolicy,
                                                         "stagedglobalnetworkpolicies");
  r.RegisterResourceInfo<api::HostEndpoint>(kKindHostEndpoint, "hostendpoints");
  r.RegisterResourceInfo<api::GlobalNetworkSet>(kKindGlobalNetworkSet, "globalnetworksets");
  r.RegisterResourceInfo<api::IPPool>(kKindIPPool, "ippools");
  r.RegisterResourceInfo<api::IPReservation>(kKindIPReservation, "ipreservations");
  r.RegisterResourceInfo<api::NetworkPolicy>(kKindNetworkPolicy, "networkpolicies");
  r.RegisterResourceInfo<api::StagedNetworkPolicy>(kKindStagedNetworkPolicy, "stagednetworkpolicies");
  r.RegisterResourceInfo<api::StagedKubernetesNetworkPolicy>(kKindStagedKubernetesNetworkPolicy,
                                                             "stagedkubernetesnetworkpolicies");
  r.RegisterResourceInfo<platform::k8s::discovery::EndpointSlice>(kKindKubernetesEndpointSlice,
                                                                  "kubernetesendpointslices");
  r.RegisterResourceInfo<api::NetworkSet>(kKindNetworkSet, "networksets");
  r.RegisterResourceInfo<api::Tier>(kKindTier, "tiers");
  r.RegisterResourceInfo<api::NerovaNodeStatus>(kKindNerovaNodeStatus, "nerovanodestatuses");
  r.RegisterResourceInfo<api::Profile>(kKindProfile, "profiles");
  r.RegisterResourceInfo<api::KubeControllersConfiguration>(kKindKubeControllersConfiguration,
                                                            "kubecontrollersconfigurations");
  // Registered as "BGPFilters"; stored and matched in lower case like every plural.
  r.RegisterResourceInfo<api::BGPFilter>(kKindBGPFilter, "BGPFilters");
  r.RegisterResourceInfo<api::IPAMConfiguration>(kKindIPAMConfiguration, "ipamconfigurations");
  r.RegisterResourceInfo<internalapi::Node>(internalapi::kKindNode, "nodes");
  r.RegisterResourceInfo<internalapi::WorkloadEndpoint>(internalapi::kKindWorkloadEndpoint, "workloadendpoints");
  r.RegisterResourceInfo<internalapi::IPAMConfig>(internalapi::kKindIPAMConfig, "ipamconfigs");
  // The internal record: the served kind of the same name has no entry.
  r.RegisterResourceInfo<internalapi::BlockAffinity>(internalapi::kKindBlockAffinity, "blockaffinities");
  r.RegisterResourceInfo<internalapi::LiveMigration>(internalapi::kKindLiveMigration, "livemigrations");
  // No final "s": paths already stored use this plural.
  r.RegisterResourceInfo<platform::k8s::core::Service>(kKindKubernetesService, "kubernetesservice");
  r.RegisterResourceInfo<api::NetworkPolicy>(kKindKubernetesNetworkPolicy, "kubernetesnetworkpolicies");
  r.RegisterResourceInfo<api::GlobalNetworkPolicy>(kKindKubernetesClusterNetworkPolicy,
                                                   "kubernetesclusternetworkpolicies");
  return r;
}

const Registry& GetRegistry() {
  static const Registry registry = BuildRegistry();
  return registry;
}

// The entry of kind, lower-cased on the stack so that a look-up allocates nothing.
const RegisteredResourceInfo* FindKind(std::string_view kind) {
  if (kind.size() > kMaxKindLength) {
    return nullptr;
  }
  std::array<char, kMaxKindLength> lower;
  for (size_t i = 0; i < kind.size(); ++i) {
    lower[i] = absl::ascii_tolower(kind[i]);
  }
  const Registry& registry = GetRegistry();
  const auto found = registry.byKind.find(std::string_view(lower.data(), kind.size()));
  return found == registry.byKind.end() ? nullptr : found->second;
}

// The entry of a list's kind; an unregistered kind is a programming error.
const RegisteredResourceInfo& MustFindKind(const std::string& kind) {
  const RegisteredResourceInfo* info = FindKind(kind);
  if (info == nullptr) {
    const std::string message = "Unexpected resource kind: " + kind;
    log::Panic(message);
    throw Panic(message);  // a panic-level line always throws; this keeps the promise if not
  }
  return *info;
}

// Splits text at "/" into exactly out.size() non-empty segments: true when it holds exactly
// that many, none of them empty.
template <size_t N>
bool SplitSegments(std::string_view text, std::array<std::string_view, N>& out) {
  for (size_t i = 0; i < N; ++i) {
    const size_t slash = text.find('/');
    const bool last = i + 1 == N;
    if (last != (slash == std::string_view::npos)) {
      return false;
    }
    out[i] = last ? text : text.substr(0, slash);
    if (out[i].empty()) {
      return false;
    }
    text.remove_prefix(last ? text.size() : slash + 1);
  }
  return true;
}

}  // namespace

const ResourceInfo* ResourceInfoForKind(std::string_view kind) { return FindKind(kind); }

const ResourceInfo* ResourceInfoForPlural(std::string_view plural) {
  const Registry& registry = GetRegistry();
  const auto found = registry.byPlural.find(plural);
  return found == registry.byPlural.end() ? nullptr : found->second;
}

bool IsNamespaced(std::string_view kind) {
  static constexpr std::string_view kNamespaced[] = {
      kKindNetworkSet,
      internalapi::kKindLiveMigration,
      kKindNetworkPolicy,
      internalapi::kKindWorkloadEndpoint,
      kKindKubernetesService,
      kKindStagedNetworkPolicy,
      kKindKubernetesEndpointSlice,
      kKindKubernetesNetworkPolicy,
      kKindStagedKubernetesNetworkPolicy,
  };
  for (std::string_view namespaced : kNamespaced) {
    if (kind == namespaced) {
      return true;
    }
  }
  return false;
}

std::string ResourceKey::String() const {
  if (IsNamespaced(kind)) {
    return JoinText(kind, "(", namespaceName, "/", name, ")");
  }
  return JoinText(kind, "(", name, ")");
}

Result<std::string> ResourceKey::DefaultPath() const { return DefaultDeletePath(); }

Result<std::string> ResourceKey::DefaultDeletePath() const {
  const RegisteredResourceInfo* info = FindKind(kind);
  if (info == nullptr) {
    return Error::New("couldn't convert key: " + String());
  }
  if (IsNamespaced(kind)) {
    return JoinText(info->PathRoot(), "/", namespaceName, "/", name);
  }
  return JoinText(info->PathRoot(), "/", name);
}

Result<Value> ResourceKey::ParseValue(std::string_view bytes) const {
  const RegisteredResourceInfo* info = FindKind(kind);
  if (info == nullptr) {
    return Error::New("unknown resource kind: " + kind);
  }
  return info->ParseStoredValue(*this, bytes);
}

Result<ValueType> ResourceKey::GetValueType() const {
  const RegisteredResourceInfo* info = FindKind(kind);
  if (info == nullptr) {
    return Error::New("unknown resource kind: " + kind);
  }
  return info->TypeOf();
}

std::optional<Key> ResourceListOptions::KeyFromDefaultPath(std::string_view path) const {
  const RegisteredResourceInfo& info = MustFindKind(kind);
  const bool namespaced = IsNamespaced(kind);
  std::array<std::string_view, 3> segments;  // plural, [namespace,] name
  bool matched = false;
  if (namespaced) {
    log::Debugf("Get Namespaced Resource key from %s", ExcerptOf{path});
  } else {
    log::Debugf("Get Global Resource key from %s", ExcerptOf{path});
  }
  if (path.starts_with(GroupPathPrefix())) {
    const std::string_view rest = path.substr(GroupPathPrefix().size());
    if (namespaced) {
      matched = SplitSegments(rest, segments);
    } else {
      std::array<std::string_view, 2> global;
      matched = SplitSegments(rest, global);
      segments = {global[0], std::string_view(), global[1]};
    }
  }
  if (!matched) {
    log::Debug("Didn't match regex");
    return std::nullopt;
  }
  const auto [plural, pathNamespace, pathName] = segments;
  if (plural != info.Plural()) {
    log::Debugf("Didn't match kind %s != %s", ExcerptOf{plural}, info.Plural());
    return std::nullopt;
  }
  if (namespaced && !namespaceName.empty() && pathNamespace != namespaceName) {
    log::Debugf("Didn't match namespace %s != %s", ExcerptOf{namespaceName}, ExcerptOf{pathNamespace});
    return std::nullopt;
  }
  if (!name.empty()) {
    if (prefix) {
      if (!pathName.starts_with(name)) {
        log::Debugf("Didn't match name prefix %s != prefix(%s)", ExcerptOf{name}, ExcerptOf{pathName});
        return std::nullopt;
      }
    } else if (pathName != name) {
      log::Debugf("Didn't match name %s != %s", ExcerptOf{name}, ExcerptOf{pathName});
      return std::nullopt;
    }
  }
  return Key(ResourceKey{.name = std::string(pathName), .namespaceName = std::string(pathNamespace), .kind = kind});
}

std::string ResourceListOptions::DefaultPathRoot() const {
  const RegisteredResourceInfo& info = MustFindKind(kind);
  std::string root = info.PathRoot();
  if (IsNamespaced(kind)) {
    if (namespaceName.empty()) {
      return root;
    }
    AppendText(root, "/", namespaceName);
  }
  if (!name.empty()) {
    AppendText(root, "/", name);
  }
  return root;
}

bool ResourceListOptions::IsLastSegmentPrefix() const {
  return prefix && !name.empty() && !kind.empty() && (!namespaceName.empty() || !IsNamespaced(kind));
}

std::string ResourceListOptions::String() const {
  std::string text = name.empty() ? std::string("*") : name;
  if (!namespaceName.empty()) {
    text = namespaceName + "/" + text;
  }
  if (prefix) {
    text += "*";
  }
  if (labelSelector) {
    text += " matching ";
    if (auto selector = labelSelector->AsSelector()) {
      text += selector->String();
    } else {
      // A selector that does not check out is shown as it was given.
      auto given = stdx::json::Encode(*labelSelector);
      text += given ? *given : std::string("<invalid selector>");
    }
  }
  return kind + "(" + text + ")";
}

}  // namespace nerova::backend::model
