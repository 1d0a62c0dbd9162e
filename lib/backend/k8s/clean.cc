// The clean-up of a Kubernetes datastore: everything the system stored, removed through the
// routed operations so that each object goes by the per-kind client that stores it.

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include "api/tier.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/k8s/kube_client.h"
#include "lib/std/context/context.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/sync/task_group.h"
#include "platform/log/log.h"
#include "platform/os/processors.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nerova::backend::k8s {

namespace log = platform::log;
namespace internalapi = apis::internalapi;

namespace {

// Passes over one list before what is left is reported.
constexpr int kMaxPasses = 20;

// The kinds whose objects are removed, in this order. "IPAMConfig" has no client of its own
// kind and so always fails: the IPAM configuration goes by its key at the end.
constexpr std::string_view kCleanKinds[] = {
    "BGPConfiguration",  "BGPPeer",           "ClusterInformation",
    "NerovaNodeStatus",  "TovakConfiguration", "GlobalNetworkPolicy",
    "StagedGlobalNetworkPolicy", "NetworkPolicy", "StagedNetworkPolicy",
    "StagedKubernetesNetworkPolicy", "Tier", "GlobalNetworkSet",
    "NetworkSet",        "IPPool",            "IPReservation",
    "HostEndpoint",      "KubeControllersConfiguration", "IPAMConfiguration",
    "BlockAffinity",     "BGPFilter",         "IPAMConfig",
};

// The tiers every datastore keeps.
bool IsProtectedTier(const model::Key& key) {
  const auto* resourceKey = key.Get<model::ResourceKey>();
  if (resourceKey == nullptr) {
    return false;
  }
  return resourceKey->name == ::nerova::api::kDefaultTierName || resourceKey->name == ::nerova::api::kKubeAdminTierName ||
         resourceKey->name == ::nerova::api::kKubeBaselineTierName;
}

// One list to empty: its name in logs and in the retry set.
struct CleanEntry {
  std::string name;
  model::ListInterface list;
  bool tiers = false;
};

// Up to kMaxPasses passes over entries, each listing every entry and deleting what it found;
// an entry whose listing or one of whose deletions failed is listed again in the next pass.
// Returns the entries that still failed in the last pass.
std::vector<CleanEntry> CleanPasses(KubeClient& kube, const Context& ctx, std::vector<CleanEntry> entries, int limit) {
  std::mutex mu;
  std::map<std::string, CleanEntry> retry;  // guarded by mu
  auto failed = [&](const CleanEntry& entry) {
    std::lock_guard lock(mu);
    retry.try_emplace(entry.name, entry);
  };
  for (int pass = 0; pass < kMaxPasses && !entries.empty(); ++pass) {
    {
      stdx::sync::TaskGroup deletions(ctx);
      deletions.SetLimit(limit);
      {
        stdx::sync::TaskGroup listings(ctx);
        listings.SetLimit(limit);
        for (const CleanEntry& entry : entries) {
          listings.Go([&kube, &ctx, &deletions, &failed, entry]() -> Result<void> {
            auto listed = kube.List(ctx, entry.list, "");
            if (!listed) {
              log::WithError(listed.error()).WithField("Kind", entry.name).Warn("Failed to list resources");
              failed(entry);
              return Ok();
            }
            for (const std::shared_ptr<model::KVPair>& kv : listed->kvPairs) {
              if (entry.tiers && IsProtectedTier(kv->key)) {
                continue;
              }
              deletions.Go([&kube, &ctx, &failed, entry, kv]() -> Result<void> {
                model::KVPair pair = *kv;
                auto deleted = kube.DeleteKVP(ctx, pair);
                if (!deleted) {
                  log::WithError(deleted.error()).WithField("Key", pair.key.String()).Warn("Failed to delete entry from KDD");
                  failed(entry);
                }
                return Ok();
              });
            }
            return Ok();
          });
        }
        (void)listings.Wait();
      }
      (void)deletions.Wait();
    }
    std::lock_guard lock(mu);
    entries.clear();
    for (auto& [name, entry] : retry) {
      entries.push_back(std::move(entry));
    }
    retry.clear();
  }
  return entries;
}

// The entries' names, as "[a b]".
std::string Names(const std::vector<CleanEntry>& entries) {
  std::vector<std::string> names;
  for (const CleanEntry& entry : entries) {
    names.push_back(entry.name);
  }
  return stdx::gofmt::Sprintf("%v", names);
}

}  // namespace

Result<void> KubeClient::Clean() { return Clean(CleanOptions{}); }

Result<void> KubeClient::Clean(const CleanOptions& options) {
  log::Warnf("Cleaning KDD of all Nerova-creatable data: timeout %v", options.budget);
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), options.budget);
  const int processors = options.processors > 0 ? options.processors : platform::os::UsableProcessorCount();
  // Half the processors for each group, and at least one task so that a single processor
  // still makes progress.
  const int limit = std::max(1, processors / 2);

  std::vector<CleanEntry> kinds;
  for (std::string_view kind : kCleanKinds) {
    kinds.push_back({.name = std::string(kind),
                     .list = model::ResourceListOptions{.kind = std::string(kind)},
                     .tiers = kind == model::kKindTier});
  }
  if (auto left = CleanPasses(*this, ctx, std::move(kinds), limit); !left.empty()) {
    log::WithField("kinds", Names(left)).Error("Failed to delete all resources of these kinds");
  }

  std::vector<CleanEntry> ipam;
  ipam.push_back({.name = "model.BlockListOptions", .list = model::BlockListOptions{}});
  ipam.push_back({.name = "model.BlockAffinityListOptions", .list = model::BlockAffinityListOptions{}});
  ipam.push_back({.name = "model.IPAMHandleListOptions", .list = model::IPAMHandleListOptions{}});
  if (auto left = CleanPasses(*this, ctx, std::move(ipam), limit); !left.empty()) {
    log::WithField("listInterfaces", Names(left)).Error("Failed to delete all resources of these list interfaces");
  }

  auto nodes = List(ctx, model::ResourceListOptions{.kind = std::string(internalapi::kKindNode)}, "");
  if (!nodes) {
    log::WithError(nodes.error()).Warn("Failed to list Nodes");
  } else {
    for (const std::shared_ptr<model::KVPair>& kv : nodes->kvPairs) {
      const auto* node = kv->value.Get<internalapi::Node>();
      if (node == nullptr) {
        continue;
      }
      internalapi::Node cleared = *node;
      cleared.spec.bgp.reset();
      model::KVPair pair = *kv;
      pair.value = model::Value::Make(std::move(cleared));
      if (auto updated = Update(ctx, pair); !updated) {
        log::WithError(updated.error())
            .WithField("Node", node->metadata.name)
            .Warn("Failed to remove Nerova config from node");
      }
    }
  }

  if (auto deleted = Delete(ctx, model::IPAMConfigKey{}, ""); !deleted) {
    log::WithError(deleted.error()).WithField("key", "default").Warn("Failed to delete global IPAM Config from KDD");
  }
  cancel();
  return Ok();
}

}  // namespace nerova::backend::k8s
