// tovak/calc/driver/stats_collector.cc: per-host key counts, endpoint and policy counts, the cluster
// gauges and the reports to the usage callback.

#include "tovak/calc/driver/stats_collector.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "platform/log/log.h"
#include "tovak/calc/active_rules_calculator.h"

#include <fmt/format.h>

#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;
using backend::api::UpdateType;

// Keeps running totals of hosts, endpoints and policies, publishes them as gauges and offers them
// to a callback. Key updates from the root dispatcher change a per-host key count and the endpoint
// totals, the calculator's hook replaces the policy totals, and both paths end in SendUpdate. That
// sets the gauges on every call, but leaves the callback alone until the first in-sync status and
// whenever the counts equal the last set it accepted. The totals have no lock, so updates,
// statuses and policy counts must arrive on one task.
std::string StatsUpdate::String() const {
  return fmt::format(
      "calc.StatsUpdate{{NumHosts:{}, NumWorkloadEndpoints:{}, NumHostEndpoints:{}, NumTiers:{}, NumPolicies:{}, "
      "NumProfiles:{}, NumALPPolicies:{}}}",
      NumHosts, NumWorkloadEndpoints, NumHostEndpoints, NumTiers, NumPolicies, NumProfiles, NumALPPolicies);
}

Result<StatsCollectorMetrics> RegisterStatsCollectorMetrics(prometheus::Registry& registry) {
  // A family with an empty label set holds a single gauge. The pointer leads into that family, so
  // the registry must outlive the metrics.
  auto gauge = [&registry](std::string name, std::string help) -> Result<::prometheus::Gauge*> {
    NEROVA_TRY(auto* family, registry.RegisterGauge({.name = std::move(name), .help = std::move(help)}));
    return &family->Add({});
  };
  // The first name that fails ends the function with its error, so a caller gets six set pointers
  // or none.
  StatsCollectorMetrics m;
  NEROVA_TRY(m.numHosts, gauge("tovak_cluster_num_hosts", "Total number of nerova hosts in the cluster."));
  NEROVA_TRY(m.numHostEndpoints,
             gauge("tovak_cluster_num_host_endpoints", "Total number of host endpoints cluster-wide."));
  NEROVA_TRY(m.numWorkloadEndpoints,
             gauge("tovak_cluster_num_workload_endpoints", "Total number of workload endpoints cluster-wide."));
  NEROVA_TRY(m.numTiers, gauge("tovak_cluster_num_tiers", "Total number of tiers cluster-wide."));
  NEROVA_TRY(m.numPolicies, gauge("tovak_cluster_num_policies", "Total number of policies cluster-wide."));
  NEROVA_TRY(m.numProfiles, gauge("tovak_cluster_num_profiles", "Total number of profiles cluster-wide."));
  return m;
}

StatsCollector::StatsCollector(Callback callback, const StatsCollectorMetrics& metrics)
    : callback_(std::move(callback)), metrics_(metrics) {}

void StatsCollector::RegisterWith(CalcGraph& graph) {
  // One handler serves four key types. The default-constructed keys below only name a type;
  // OnUpdate works out the host from the real key.
  auto onUpdate = [this](const Update& update) { return OnUpdate(update); };
  graph.allUpdDispatcher.Register(model::ResourceKey{}, onUpdate);
  graph.allUpdDispatcher.Register(model::WorkloadEndpointKey{}, onUpdate);
  graph.allUpdDispatcher.Register(model::HostEndpointKey{}, onUpdate);
  graph.allUpdDispatcher.Register(model::HostConfigKey{}, onUpdate);
  graph.allUpdDispatcher.RegisterStatusHandler([this](SyncStatus status) { OnStatusUpdate(status); });
  // The calculator must already be on the graph at this point, otherwise the hook is not set and
  // the policy counts stay at 0.
  if (graph.activeRulesCalculator) {
    graph.activeRulesCalculator->SetOnPolicyCountsChanged(
        [this](int tiers, int policies, int profiles, int alp) { UpdatePolicyCounts(tiers, policies, profiles, alp); });
  }
}

bool StatsCollector::OnUpdate(const Update& update) {
  std::string host;
  // Stays null for node and per-host configuration keys, which count towards their host but are no
  // endpoints.
  int64_t* endpointCount = nullptr;
  if (const auto* key = update.key.Get<model::HostConfigKey>()) {
    host = key->hostname;
  } else if (const auto* key = update.key.Get<model::WorkloadEndpointKey>()) {
    host = key->hostname;
    endpointCount = &numWorkloadEndpoints_;
  } else if (const auto* key = update.key.Get<model::HostEndpointKey>()) {
    host = key->hostname;
    endpointCount = &numHostEndpoints_;
  } else if (const auto* key = update.key.Get<model::ResourceKey>()) {
    // Other kinds of resource belong to no host. They leave before SendUpdate, so they do not
    // retry a refused report either.
    if (key->kind != apis::internalapi::kKindNode) {
      return false;
    }
    host = key->name;
  } else {
    return false;
  }
  // An empty name would otherwise become a host of its own in the map. Leaving here also keeps the
  // endpoint totals unchanged.
  if (host.empty()) {
    log::WithField("key", update.key).Warn("Failed to get hostname");
    return false;
  }
  const bool debug = log::IsLevelEnabled(log::Level::kDebug);
  switch (update.updateType) {
    case UpdateType::kNew: {
      // A host's first key creates its entry at 0 and makes it 1. A node and one endpoint on host
      // "a" give a count of 2, but still one map entry and so one host.
      const int64_t count = ++keyCountByHost_[host];
      if (endpointCount != nullptr) {
        ++*endpointCount;
      }
      if (debug) {
        log::WithFields({{"key", update.key}, {"host", host}, {"newCount", count}}).Debug("Host-specific key added");
      }
      break;
    }
    case UpdateType::kDeleted: {
      // A host that was never counted starts at 0 here, drops to -1 and is erased again below, so
      // a stray deletion adds no host.
      auto it = keyCountByHost_.try_emplace(host, 0).first;
      const int64_t count = --it->second;
      if (endpointCount != nullptr) {
        --*endpointCount;
      }
      if (debug) {
        log::WithFields({{"key", update.key}, {"host", host}, {"newCount", count}}).Debug("Host-specific key deleted");
      }
      // NumHosts is the size of the map, so an entry without keys must go. The iterator is still
      // good because nothing was inserted since it was obtained.
      if (count < 1) {
        if (debug) {
          log::WithField("host", host).Debug("Host no longer has any keys");
        }
        keyCountByHost_.erase(it);
      }
      break;
    }
    // No count changes, but the update still reaches SendUpdate, which gives refused counts
    // another try.
    case UpdateType::kUnknown:
    case UpdateType::kUpdated:
      break;
  }
  SendUpdate();
  return false;
}

void StatsCollector::OnStatusUpdate(SyncStatus status) {
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::WithField("status", log::Stringer{backend::api::ToString(status)}).Debug("Datastore status updated");
  }
  // The flag is never cleared, so a resync does not stop the reports. It must be set before
  // SendUpdate, which tests it.
  if (status == SyncStatus::kInSync && !initialSyncCompleted_) {
    initialSyncCompleted_ = true;
    SendUpdate();
  }
}

void StatsCollector::UpdatePolicyCounts(int numTiers, int numPolicies, int numProfiles, int numALPPolicies) {
  // Equal counts return before SendUpdate, so repeating them does not retry a refused report.
  if (numTiers == numTiers_ && numPolicies == numPolicies_ && numProfiles == numProfiles_ &&
      numALPPolicies == numALPPolicies_) {
    return;
  }
  log::WithFields({{"numTiers", numTiers},
                   {"numPolicies", numPolicies},
                   {"numProfiles", numProfiles},
                   {"numALPPolicies", numALPPolicies}})
      .Debug("Number of tiers/policies/profiles changed");
  numTiers_ = numTiers;
  numPolicies_ = numPolicies;
  numProfiles_ = numProfiles;
  numALPPolicies_ = numALPPolicies;
  SendUpdate();
}

void StatsCollector::SendUpdate() {
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debug("Checking whether we should send an update");
  }
  const StatsUpdate stats{.NumHosts = static_cast<int64_t>(keyCountByHost_.size()),
                          .NumWorkloadEndpoints = numWorkloadEndpoints_,
                          .NumHostEndpoints = numHostEndpoints_,
                          .NumTiers = numTiers_,
                          .NumPolicies = numPolicies_,
                          .NumProfiles = numProfiles_,
                          .NumALPPolicies = numALPPolicies_};
  // The gauges are set ahead of the in-sync test, so a scrape can see partial totals during the
  // initial sync. NumALPPolicies has no gauge and reaches only the callback.
  metrics_.numHosts->Set(static_cast<double>(stats.NumHosts));
  metrics_.numWorkloadEndpoints->Set(static_cast<double>(stats.NumWorkloadEndpoints));
  metrics_.numHostEndpoints->Set(static_cast<double>(stats.NumHostEndpoints));
  metrics_.numTiers->Set(static_cast<double>(stats.NumTiers));
  metrics_.numPolicies->Set(static_cast<double>(stats.NumPolicies));
  metrics_.numProfiles->Set(static_cast<double>(stats.NumProfiles));
  // lastUpdate_ starts with NumHosts at -1, which no map size can equal, so the first report goes
  // out even when every count is 0.
  if (!initialSyncCompleted_ || stats == lastUpdate_) {
    return;
  }
  if (Result<void> sent = callback_(stats); !sent) {
    log::WithError(sent.error()).Warn("Failed to report stats");
    return;
  }
  log::WithField("stats", stats).Debug("Sent stats update");
  // Only an accepted set is remembered. If 3 hosts were accepted, 4 refused, and the count is back
  // at 3, nothing is sent because the callback already has that set.
  lastUpdate_ = stats;
}

}  // namespace nerova::tovak::calc
