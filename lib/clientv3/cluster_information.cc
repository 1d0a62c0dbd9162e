// Cluster initialisation and the cluster information client.
//
// EnsureInitialized lets the backend prepare itself, then makes sure the cluster information
// "default" exists and carries the cluster's identity, version, type and ready flag, then
// makes sure the three protected tiers exist. Many nodes run it at once against one
// datastore: the creation of "default" succeeds for one of them and the others merge into
// it; a merge is a compare-and-swap on the stored revision, and the loser re-reads and merges
// again. A GUID once set never changes, a stored ready flag is never changed here, and
// cluster-type names are only ever added.

#include "api/cluster_information.h"
#include "api/constants/constants.h"
#include "api/network_policy.h"
#include "api/tier.h"
#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "lib/errors/errors.h"
#include "lib/std/json/json.h"
#include "lib/std/uuid/uuid.h"
#include "platform/log/log.h"

#include <absl/strings/str_join.h>
#include <absl/strings/str_split.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::clientv3 {

namespace {

namespace log = nerova::platform::log;
using namespace std::chrono_literals;

constexpr std::string_view kClusterInformationName = "default";
// The cluster-type name that marks a Kubernetes datastore.
constexpr std::string_view kKubernetesDatastoreMarker = "kdd";
// How long a node waits before it tries again after another node won a race.
constexpr std::chrono::seconds kRaceRetryInterval{1};

class ClusterInformations final : public GenericClient<api::ClusterInformation, ClusterInformationInterface> {
 public:
  using GenericClient::GenericClient;

  ObjectResult<api::ClusterInformation> Create(const Context& ctx, api::ClusterInformation& object,
                                               const options::SetOptions& opts) override {
    if (auto valid = validator::v3::Validate(object); !valid) {
      return {std::nullopt, valid.error()};
    }
    if (object.metadata.name != kClusterInformationName) {
      return {std::nullopt,
              Error::New("Cannot create a Cluster Information resource with a name other than \"default\"")};
    }
    return Common().Create(ctx, opts, Kind::kKind, object);
  }
};

// 32 lower-case hexadecimal digits of a new random UUID.
std::string NewClusterGUID() {
  std::string text = stdx::uuid::New().String();
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

// The object's JSON, for log lines.
std::string Printed(const api::ClusterInformation& info) {
  auto text = stdx::json::Encode(info);
  return text ? std::move(*text) : info.metadata.name;
}

// Merges version and clusterType into the stored `spec`; true when anything changed.
bool Merge(api::ClusterInformationSpec& spec, std::string_view version, std::string_view clusterType) {
  bool changed = false;
  if (!version.empty()) {
    if (spec.nerovaVersion != version) {
      spec.nerovaVersion = std::string(version);
      changed = true;
    } else {
      log::WithField("NerovaVersion", spec.nerovaVersion).Debug("Nerova version value already assigned");
    }
  }
  if (spec.clusterGUID.empty()) {
    spec.clusterGUID = NewClusterGUID();
    changed = true;
  } else {
    log::WithField("ClusterGUID", spec.clusterGUID).Debug("Cluster GUID value already set");
  }
  if (!spec.datastoreReady) {
    spec.datastoreReady = true;
    changed = true;
  } else {
    log::WithField("DatastoreReady", *spec.datastoreReady).Debug("DatastoreReady value already set");
  }
  if (clusterType.empty()) {
    return changed;
  }
  if (spec.clusterType.empty()) {
    spec.clusterType = std::string(clusterType);
    return true;
  }
  // Membership is tested against the stored names only, so a local name given twice that is
  // not stored is appended twice.
  const std::vector<std::string> stored = absl::StrSplit(spec.clusterType, ',');
  std::vector<std::string> merged = stored;
  const std::vector<std::string> local = absl::StrSplit(std::string(clusterType), ',');
  for (const std::string& name : local) {
    if (std::find(stored.begin(), stored.end(), name) == stored.end()) {
      merged.push_back(name);
    }
  }
  if (merged.size() != stored.size()) {
    spec.clusterType = absl::StrJoin(merged, ",");
    changed = true;
  }
  return changed;
}

Result<void> EnsureClusterInformation(const ClientRecordPtr& client, const Context& ctx, std::string_view version,
                                      std::string_view localType) {
  std::string clusterType(localType);
  if (client->config.spec.datastoreType == apiconfig::kKubernetes) {
    if (clusterType.empty()) {
      clusterType = kKubernetesDatastoreMarker;
    } else {
      if (clusterType.back() == ',') {
        clusterType.pop_back();
      }
      clusterType = fmt::format("{},{}", clusterType, kKubernetesDatastoreMarker);
    }
  }
  ClusterInformations infos(client);
  for (;;) {
    if (std::optional<Error> ended = ctx.Err()) {
      return *ended;
    }
    Result<api::ClusterInformation> got = infos.Get(ctx, kClusterInformationName, {});
    if (!got) {
      if (errors::As<errors::ErrorResourceDoesNotExist>(got.error()) == nullptr) {
        log::WithFields({{"error", got.error()}, {"ClusterInformation", kClusterInformationName}})
            .Error("Error getting cluster information config");
        return got.error();
      }
      api::ClusterInformation info;
      info.typeMeta.kind = std::string(KindOf<api::ClusterInformation>::kKind);
      info.typeMeta.apiVersion = std::string(api::constants::kGroupVersion);
      info.metadata.name = std::string(kClusterInformationName);
      info.spec.nerovaVersion = std::string(version);
      info.spec.clusterType = clusterType;
      info.spec.clusterGUID = NewClusterGUID();
      info.spec.datastoreReady = true;
      ObjectResult<api::ClusterInformation> created = infos.Create(ctx, info, {});
      if (created) {
        return {};
      }
      if (errors::As<errors::ErrorResourceAlreadyExists>(*created.error) == nullptr) {
        log::WithFields({{"error", *created.error}, {"ClusterInformation", Printed(info)}})
            .Error("Error creating cluster information config");
        return *created.error;
      }
      log::Info("Failed to create global ClusterInformation; another node got there first.");
      (void)ClockOf(*client).Sleep(ctx, kRaceRetryInterval);
      continue;
    }
    api::ClusterInformation info = std::move(*got);
    if (!Merge(info.spec, version, clusterType)) {
      return {};
    }
    ObjectResult<api::ClusterInformation> updated = infos.Update(ctx, info, {});
    if (updated) {
      return {};
    }
    if (errors::As<errors::ErrorResourceUpdateConflict>(*updated.error) == nullptr) {
      log::WithFields({{"error", *updated.error}, {"ClusterInformation", Printed(info)}})
          .Error("Error updating cluster information");
      return *updated.error;
    }
    log::WithFields({{"error", *updated.error}, {"ClusterInformation", Printed(info)}})
        .Warn("Conflict while updating cluster information, may retry");
    (void)ClockOf(*client).Sleep(ctx, kRaceRetryInterval);
  }
}

// Creates the tier unless it exists; a tier that exists, or that the caller may not create,
// counts as ensured (and an existing one is not brought to this order and action).
Result<void> EnsureTier(const ClientRecordPtr& client, const Context& ctx, std::string_view name,
                        std::string_view defaultAction, double order) {
  api::Tier tier;
  tier.typeMeta.kind = std::string(KindOf<api::Tier>::kKind);
  tier.typeMeta.apiVersion = std::string(api::constants::kGroupVersion);
  tier.metadata.name = std::string(name);
  tier.spec.order = order;
  tier.spec.defaultAction = std::string(defaultAction);
  ObjectResult<api::Tier> created = internal::NewTierInterface(client)->Create(ctx, tier, {});
  if (created) {
    log::Infof("Tier %v is now available.", name);
    return {};
  }
  if (errors::As<errors::ErrorResourceAlreadyExists>(*created.error) != nullptr) {
    log::Debugf("Tier %v already exists.", name);
    return {};
  }
  if (errors::As<errors::ErrorConnectionUnauthorized>(*created.error) != nullptr) {
    log::WithField("error", *created.error).Warnf("Unauthorized to create tier %v.", name);
    return {};
  }
  return *created.error;
}

}  // namespace

Result<void> internal::EnsureInitialized(const ClientRecordPtr& client, const Context& ctx, std::string_view version,
                                         std::string_view clusterType) {
  std::optional<Error> first;
  auto note = [&first](Result<void> step, std::string_view message) {
    if (!step) {
      log::WithField("error", step.error()).Info(message);
      if (!first) {
        first = step.error();
      }
    }
  };
  note(client->backend->EnsureInitialized(), "Unable to initialize backend datastore");
  note(EnsureClusterInformation(client, ctx, version, clusterType), "Unable to initialize ClusterInformation");
  note(EnsureTier(client, ctx, api::kDefaultTierName, api::kActionDeny, api::kDefaultTierOrder),
       "Unable to initialize default Tier");
  note(EnsureTier(client, ctx, api::kKubeAdminTierName, api::kActionPass, api::kKubeAdminTierOrder),
       "Unable to initialize kube-admin Tier");
  note(EnsureTier(client, ctx, api::kKubeBaselineTierName, api::kActionPass, api::kKubeBaselineTierOrder),
       "Unable to initialize kube-baseline Tier");
  if (first) {
    return *first;
  }
  return {};
}

std::unique_ptr<ClusterInformationInterface> internal::NewClusterInformationInterface(ClientRecordPtr client) {
  return std::make_unique<ClusterInformations>(std::move(client));
}

}  // namespace nerova::clientv3
