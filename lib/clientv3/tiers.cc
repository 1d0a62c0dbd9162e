// The tier client.
//
// Writes and lists fill an unset order and default action (api::DefaultTierFields); reads and
// watches give tiers as stored. Delete refuses the protected tiers before touching the
// datastore, and a tier that a policy of a tiered kind names in its spec. That check and the
// deletion are two datastore operations with no lock between them: a policy created in the
// tier meanwhile is not seen.

#include "api/network_policy.h"
#include "api/tier.h"
#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "lib/clientv3/policies.h"
#include "lib/errors/errors.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace nerova::clientv3 {

namespace {

namespace log = nerova::platform::log;

class Tiers final : public GenericClient<api::Tier, TierInterface> {
 public:
  using GenericClient::GenericClient;

  ObjectResult<api::Tier> Create(const Context& ctx, api::Tier& object, const options::SetOptions& opts) override {
    api::Tier copy = object;
    api::DefaultTierFields(copy);
    return GenericClient::Create(ctx, copy, opts);
  }

  ObjectResult<api::Tier> Update(const Context& ctx, api::Tier& object, const options::SetOptions& opts) override {
    api::Tier copy = object;
    api::DefaultTierFields(copy);
    return GenericClient::Update(ctx, copy, opts);
  }

  Result<api::TierList> List(const Context& ctx, const options::ListOptions& opts) override {
    NEROVA_TRY(api::TierList list, GenericClient::List(ctx, opts));
    if (list.items) {
      for (api::Tier& tier : *list.items) {
        api::DefaultTierFields(tier);
      }
    }
    return list;
  }

  ObjectResult<api::Tier> Delete(const Context& ctx, std::string_view name, const options::DeleteOptions& opts) override {
    if (TierIsProtected(name)) {
      return {std::nullopt, Error::Make<errors::ErrorOperationNotSupported>(
                                "Delete", std::string(name), fmt::format("Cannot delete {} tier", name))};
    }
    if (auto err = CheckEmpty(ctx, name)) {
      return {std::nullopt, std::move(*err)};
    }
    return GenericClient::Delete(ctx, name, opts);
  }

 private:
  // The first policy of the tiered kinds, in kind order, whose `spec` names tier refuses the
  // deletion; a failed list ends it.
  std::optional<Error> CheckEmpty(const Context& ctx, std::string_view tier) {
    std::optional<Error> err;
    if (Holds(ctx, *internal::NewNetworkPolicyInterface(Record()), tier, "Enumerated NetworkPolicy is in this tier", err) ||
        Holds(ctx, *internal::NewGlobalNetworkPolicyInterface(Record()), tier,
              "Enumerated GlobalNetworkPolicy is in this tier", err) ||
        Holds(ctx, *internal::NewStagedNetworkPolicyInterface(Record()), tier,
              "Enumerated StagedNetworkPolicy is in this tier", err) ||
        Holds(ctx, *internal::NewStagedGlobalNetworkPolicyInterface(Record()), tier,
              "Enumerated StagedGlobalNetworkPolicy is in this tier", err)) {
      return err;
    }
    return std::nullopt;
  }

  // True when the listing failed (err is its error) or an item names tier (err refuses).
  template <class Policies>
  static bool Holds(const Context& ctx, Policies& policies, std::string_view tier, std::string_view message,
                    std::optional<Error>& err) {
    auto list = policies.List(ctx, {});
    if (!list) {
      err = list.error();
      return true;
    }
    if (!list->items) {
      return false;
    }
    for (const auto& policy : *list->items) {
      if (policy.spec.tier == tier) {
        log::WithField("name", policy.metadata.name).Debug(message);
        err = Error::Make<errors::ErrorOperationNotSupported>("delete", std::string(tier),
                                                              "Cannot delete a non-empty tier");
        return true;
      }
    }
    return false;
  }
};

}  // namespace

bool TierIsProtected(std::string_view name) {
  return name == api::kDefaultTierName || name == api::kKubeAdminTierName || name == api::kKubeBaselineTierName;
}

std::unique_ptr<TierInterface> internal::NewTierInterface(ClientRecordPtr client) {
  return std::make_unique<Tiers>(std::move(client));
}

}  // namespace nerova::clientv3
