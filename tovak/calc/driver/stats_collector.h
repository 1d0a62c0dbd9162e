#pragma once
// tovak/calc/driver/stats_collector.h: cluster-wide counts of what the policy agent sees, for the usage
// reporter.
//
//   StatsUpdate               one set of counts: hosts, workload and host endpoints, tiers,
//                             policies, profiles, application-layer policies
//   StatsCollector            counts host-specific keys per host and the endpoints from the root
//                             dispatcher's updates, takes the policy counts from the active rules
//                             calculator, sets six gauges, and after the first in-sync hands every
//                             changed set of counts to its callback
//   StatsCollectorMetrics     the six gauges, registered once at start-up
//
//   NEROVA_TRY(auto gauges, calc::RegisterStatsCollectorMetrics(prometheus::ProcessRegistry()));
//   calc::StatsCollector stats([&](const calc::StatsUpdate& s) { return Offer(s); }, gauges);
//   stats.RegisterWith(driver->Graph());   // after the graph's own handlers
//
// A callback that fails is offered the same counts again at the next report (an update or a
// change of the policy counts). Single task: the graph's; the callback runs on it.

#include "lib/backend/api/syncer.h"
#include "lib/prometheus/registry.h"
#include "lib/std/errors/errors.h"
#include "tovak/calc/graph/calc_graph.h"

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <functional>
#include <string>

namespace nerova::tovak::calc {

struct StatsUpdate {
  int64_t NumHosts = 0;
  int64_t NumWorkloadEndpoints = 0;
  int64_t NumHostEndpoints = 0;
  int64_t NumTiers = 0;
  int64_t NumPolicies = 0;
  int64_t NumProfiles = 0;
  int64_t NumALPPolicies = 0;

  /// "calc.StatsUpdate{NumHosts:3, NumWorkloadEndpoints:12, ...}", every field in order.
  std::string String() const;
  friend bool operator==(const StatsUpdate&, const StatsUpdate&) = default;
};

/// The collector's gauges; every pointer set by RegisterStatsCollectorMetrics.
struct StatsCollectorMetrics {
  ::prometheus::Gauge* numHosts = nullptr;
  ::prometheus::Gauge* numWorkloadEndpoints = nullptr;
  ::prometheus::Gauge* numHostEndpoints = nullptr;
  ::prometheus::Gauge* numTiers = nullptr;
  ::prometheus::Gauge* numPolicies = nullptr;
  ::prometheus::Gauge* numProfiles = nullptr;
};
/// Creates and registers "tovak_cluster_num_hosts" and the five others; an error when a name
/// is taken.
Result<StatsCollectorMetrics> RegisterStatsCollectorMetrics(prometheus::Registry& registry);

class StatsCollector {
 public:
  using Callback = std::function<Result<void>(const StatsUpdate&)>;

  StatsCollector(Callback callback, const StatsCollectorMetrics& metrics);
  StatsCollector(const StatsCollector&) = delete;
  StatsCollector& operator=(const StatsCollector&) = delete;

  /// Registers OnUpdate on the graph's root for resources, workload endpoints, host endpoints
  /// and per-host configuration, in that order, and OnStatusUpdate as a status handler, after
  /// everything the graph registered; takes the active rules calculator's policy counts when
  /// the graph has one. The collector must outlive the graph's use.
  void RegisterWith(CalcGraph& graph);

  /// Counts the update by its type ("new" adds, "deleted" removes, other types change no
  /// count) and reports. Always false.
  bool OnUpdate(const backend::api::Update& update);
  /// The first in-sync status starts reporting to the callback.
  void OnStatusUpdate(backend::api::SyncStatus status);
  /// The active rules calculator's store sizes; reports when one changed.
  void UpdatePolicyCounts(int numTiers, int numPolicies, int numProfiles, int numALPPolicies);

 private:
  void SendUpdate();

  absl::flat_hash_map<std::string, int64_t> keyCountByHost_;
  int64_t numWorkloadEndpoints_ = 0;
  int64_t numHostEndpoints_ = 0;
  int64_t numTiers_ = 0;
  int64_t numPolicies_ = 0;
  int64_t numProfiles_ = 0;
  int64_t numALPPolicies_ = 0;
  StatsUpdate lastUpdate_{.NumHosts = -1};
  bool initialSyncCompleted_ = false;
  Callback callback_;
  StatsCollectorMetrics metrics_;
};

}  // namespace nerova::tovak::calc
