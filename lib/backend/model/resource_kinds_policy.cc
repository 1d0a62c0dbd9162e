// lib/backend/model/resource_kinds_policy.cc: the registry entries of policies, tiers,
// profiles, network sets and host endpoints.

#include "lib/backend/model/resource_registry_internal.h"

#include "api/host_endpoint.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/profile.h"
#include "api/tier.h"
#include "lib/backend/model/decode.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/std/json/json.h"
#include "lib/std/sortedmap/map.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::backend::model::internal {
namespace {

// The entry of a policy record: read back from the store, its stored name (a "default."
// prefix, or a metadata annotation) is restored.
template <class T>
class NamedPolicyInfo final : public RegisteredResourceInfo {
  // Rejects a record type without a compiled codec as soon as the entry is instantiated.
  static_assert(stdx::json::internal::CompiledCodec<T>, "a registered record declares NEROVA_JSON_CODEC");

 public:
  using RegisteredResourceInfo::RegisteredResourceInfo;

  // Leaves the name as it was stored: "default.allow" stays "default.allow" even in tier
  // "default".
  Result<Value> ParseValue(const ResourceKey& key, std::string_view bytes) const override {
    return Parse(key, bytes, false);
  }
  ValueType TypeOf() const override { return ValueType::Of<T>(); }
  // Same decoding, but a stored "default.allow" in tier "default" comes back as "allow".
  Result<Value> ParseStoredValue(const ResourceKey& key, std::string_view bytes) const override {
    return Parse(key, bytes, true);
  }

 private:
  // Both parse methods end here, so they differ only in the flag. The lambda runs on the decoded
  // record, and an error it returns fails the whole parse.
  static Result<Value> Parse(const ResourceKey& key, std::string_view bytes, bool restoreNames) {
    return ParseJSONThen<T>(key, bytes, [restoreNames](T& record) -> Result<void> {
      if (restoreNames) {
        return RestorePolicyName(record);
      }
      return stdx::errors::Ok();
    });
  }

  static Result<void> RestorePolicyName(T& policy) {
    // Moved into an optional of the map type that DeterminePolicyName works on. The call may
    // change the map, so it has to be moved back below or the record would lose its remaining
    // annotations.
    std::optional<stdx::sortedmap::StringMap> annotations(std::move(policy.metadata.annotations));
    // Needs the tier as well as the name, since the "default." prefix is dropped in tier "default"
    // but kept in a tier such as "t1". On error the function returns here, before the record gets
    // its name and annotations back.
    NEROVA_TRY(std::string name, DeterminePolicyName(policy.metadata.name, policy.spec.tier, annotations));
    policy.metadata.name = std::move(name);
    policy.metadata.annotations = std::move(*annotations);
    return stdx::errors::Ok();
  }
};

}  // namespace

void RegisterPolicyKinds(Registry& r) {
  r.Register<NamedPolicyInfo<api::GlobalNetworkPolicy>>(kKindGlobalNetworkPolicy, "globalnetworkpolicies");
  r.Register<NamedPolicyInfo<api::StagedGlobalNetworkPolicy>>(kKindStagedGlobalNetworkPolicy,
                                                              "stagedglobalnetworkpolicies");
  r.Register<ResourceInfoTyped<api::HostEndpoint>>(kKindHostEndpoint, "hostendpoints");
  r.Register<ResourceInfoTyped<api::GlobalNetworkSet>>(kKindGlobalNetworkSet, "globalnetworksets");
  r.Register<NamedPolicyInfo<api::NetworkPolicy>>(kKindNetworkPolicy, "networkpolicies");
  r.Register<NamedPolicyInfo<api::StagedNetworkPolicy>>(kKindStagedNetworkPolicy, "stagednetworkpolicies");
  // Uses the plain entry, unlike the other staged policies: a stored name "default.allow" is
  // returned unchanged.
  r.Register<ResourceInfoTyped<api::StagedKubernetesNetworkPolicy>>(kKindStagedKubernetesNetworkPolicy,
                                                                    "stagedkubernetesnetworkpolicies");
  r.Register<ResourceInfoTyped<api::NetworkSet>>(kKindNetworkSet, "networksets");
  r.Register<ResourceInfoTyped<api::Tier>>(kKindTier, "tiers");
  r.Register<ResourceInfoTyped<api::Profile>>(kKindProfile, "profiles");
  // Decodes to the same type as kKindNetworkPolicy, so the record type alone does not tell the two
  // kinds apart; the key's kind does.
  r.Register<NamedPolicyInfo<api::NetworkPolicy>>(kKindKubernetesNetworkPolicy, "kubernetesnetworkpolicies");
  r.Register<NamedPolicyInfo<api::GlobalNetworkPolicy>>(kKindKubernetesClusterNetworkPolicy,
                                                        "kubernetesclusternetworkpolicies");
}

}  // namespace nerova::backend::model::internal
