// The clients of the policy kinds.
//
// The four tiered kinds (network, global, staged network and staged global policies) share
// their rules: a policy is created only in a tier that exists (updates may move it anywhere);
// every write is defaulted (types and tier label) and validated on a copy, so the caller's
// policy stays as it was; a staged deletion is stored without types; and every policy read
// back, listed or watched carries the tier label, "default" where it was stored without one.
// Staged Kubernetes network policies have no tier: they are validated on a copy and written.

#include "api/constants/constants.h"
#include "api/network_policy.h"
#include "api/pkg/defaults/defaults.h"
#include "api/tier.h"
#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "lib/clientv3/policies.h"
#include "platform/log/log.h"

#include <optional>
#include <string_view>
#include <type_traits>

namespace nerova::clientv3 {

namespace meta = nerova::platform::k8s::meta;

namespace {

namespace log = nerova::platform::log;

template <class T>
constexpr bool kStaged = std::is_same_v<T, api::StagedNetworkPolicy> || std::is_same_v<T, api::StagedGlobalNetworkPolicy>;

template <class T, class Interface>
class TieredPolicies final : public GenericClient<T, Interface> {
  using Base = GenericClient<T, Interface>;
  using Kind = KindOf<T>;
  using ListType = typename Kind::List;

 public:
  using Base::Base;

  ObjectResult<T> Create(const Context& ctx, T& object, const options::SetOptions& opts) override {
    const std::string_view tier = TierOrDefault(object.spec.tier);
    if (auto found = this->Common().template Get<api::Tier>(ctx, {}, KindOf<api::Tier>::kKind, "", tier); !found) {
      log::WithField("error", found.error()).Infof("Tier %v does not exist", tier);
      return {std::nullopt, found.error()};
    }
    T copy = object;
    if (auto err = Prepare(copy)) {
      return {std::nullopt, std::move(*err)};
    }
    return this->Common().Create(ctx, opts, Kind::kKind, copy);
  }

  ObjectResult<T> Update(const Context& ctx, T& object, const options::SetOptions& opts) override {
    T copy = object;
    if (auto err = Prepare(copy)) {
      return {std::nullopt, std::move(*err)};
    }
    return this->Common().Update(ctx, opts, Kind::kKind, copy);
  }

  // Both forms; only the one the kind's interface declares overrides.
  ObjectResult<T> Delete(const Context& ctx, std::string_view name, const options::DeleteOptions& opts) {
    return Labelled(Base::Delete(ctx, name, opts));
  }
  ObjectResult<T> Delete(const Context& ctx, std::string_view namespaceName, std::string_view name,
                         const options::DeleteOptions& opts) {
    return Labelled(Base::Delete(ctx, namespaceName, name, opts));
  }
  Result<T> Get(const Context& ctx, std::string_view name, const options::GetOptions& opts) {
    NEROVA_TRY(T policy, Base::Get(ctx, name, opts));
    DefaultTierLabelIfMissing(policy.metadata);
    return policy;
  }
  Result<T> Get(const Context& ctx, std::string_view namespaceName, std::string_view name,
                const options::GetOptions& opts) {
    NEROVA_TRY(T policy, Base::Get(ctx, namespaceName, name, opts));
    DefaultTierLabelIfMissing(policy.metadata);
    return policy;
  }

  Result<ListType> List(const Context& ctx, const options::ListOptions& opts) override {
    NEROVA_TRY(ListType list, Base::List(ctx, opts));
    if (list.items) {
      for (T& policy : *list.items) {
        DefaultTierLabelIfMissing(policy.metadata);
      }
    }
    return list;
  }

  Result<watch::InterfacePtr> Watch(const Context& ctx, const options::ListOptions& opts) override {
    return this->Common().template Watch<T>(ctx, opts, Kind::kKind, PolicyConverter());
  }

 private:
  // Defaulting, the staged-deletion step, validation; on the copy.
  static std::optional<Error> Prepare(T& copy) {
    if (auto defaulted = api::pkg::defaults::Default(copy); !defaulted) {
      return defaulted.error();
    }
    if constexpr (kStaged<T>) {
      if (copy.spec.stagedAction == api::kStagedActionDelete) {
        copy.spec.types.reset();
      }
    }
    if (auto valid = validator::v3::Validate(copy); !valid) {
      return valid.error();
    }
    return std::nullopt;
  }

  static ObjectResult<T> Labelled(ObjectResult<T> result) {
    if (result.object) {
      DefaultTierLabelIfMissing(result.object->metadata);
    }
    return result;
  }
};

// Validation on a copy, then the common path.
class StagedKubernetesNetworkPolicies final
    : public GenericClient<api::StagedKubernetesNetworkPolicy, StagedKubernetesNetworkPolicyInterface> {
 public:
  using GenericClient::GenericClient;

  ObjectResult<api::StagedKubernetesNetworkPolicy> Create(const Context& ctx, api::StagedKubernetesNetworkPolicy& object,
                                                          const options::SetOptions& opts) override {
    api::StagedKubernetesNetworkPolicy copy = object;
    return GenericClient::Create(ctx, copy, opts);
  }

  ObjectResult<api::StagedKubernetesNetworkPolicy> Update(const Context& ctx, api::StagedKubernetesNetworkPolicy& object,
                                                          const options::SetOptions& opts) override {
    api::StagedKubernetesNetworkPolicy copy = object;
    return GenericClient::Update(ctx, copy, opts);
  }
};

}  // namespace

std::string_view TierOrDefault(std::string_view tier) { return tier.empty() ? api::kDefaultTierName : tier; }

bool DefaultTierLabelIfMissing(meta::ObjectMeta& metadata) {
  if (metadata.labels.contains(api::constants::kLabelTier)) {
    return false;
  }
  metadata.labels[api::constants::kLabelTier] = api::kDefaultTierName;
  return true;
}

WatcherConverter PolicyConverter() {
  return [](watch::ObjectPtr object) {
    if (object != nullptr) {
      if (meta::ObjectMeta* metadata = object->GetObjectMeta()) {
        DefaultTierLabelIfMissing(*metadata);
      }
    }
    return object;
  };
}

#define NEROVA_CLIENTV3_TIERED_FACTORY_(Type, Interface)                            \
  std::unique_ptr<Interface> internal::New##Interface(ClientRecordPtr client) {     \
    return std::make_unique<TieredPolicies<Type, Interface>>(std::move(client));    \
  }
NEROVA_CLIENTV3_TIERED_FACTORY_(api::NetworkPolicy, NetworkPolicyInterface)
NEROVA_CLIENTV3_TIERED_FACTORY_(api::GlobalNetworkPolicy, GlobalNetworkPolicyInterface)
NEROVA_CLIENTV3_TIERED_FACTORY_(api::StagedNetworkPolicy, StagedNetworkPolicyInterface)
NEROVA_CLIENTV3_TIERED_FACTORY_(api::StagedGlobalNetworkPolicy, StagedGlobalNetworkPolicyInterface)
#undef NEROVA_CLIENTV3_TIERED_FACTORY_

std::unique_ptr<StagedKubernetesNetworkPolicyInterface> internal::NewStagedKubernetesNetworkPolicyInterface(
    ClientRecordPtr client) {
  return std::make_unique<StagedKubernetesNetworkPolicies>(std::move(client));
}

}  // namespace nerova::clientv3
