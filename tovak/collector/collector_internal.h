#pragma once
// tovak/collector/collector_internal.h: the collector's record and the steps of its statistics
// task, for the collector's own files and its tests.
//
// Every step runs on the statistics task; a test may call them directly while the task is
// not started.

#include "lib/logrusr/rate_limited_logger.h"
#include "tovak/collector/collector.h"
#include "tovak/collector/data.h"
#include "tovak/jitter/jitter.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>
#include <absl/hash/hash.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace nerova::tovak::collector {

/// The budget of one pending re-evaluation batch.
inline constexpr Duration kRecalcBatchBudget = std::chrono::milliseconds(100);
/// Records taken between two budget checks when none is evaluated.
inline constexpr size_t kRecalcCheckEvery = 256;
/// The least expiry in BPF mode.
inline constexpr Duration kMinBPFExpiry = std::chrono::seconds(20);

/// One shared copy of each distinct rule ID of the pending lists, so that the many records whose
/// flows take the same path through the same policies hold one set of rules between them. Used
/// by the statistics task alone; entries no list holds any more are dropped as the table grows.
class RuleInterner {
 public:
  RuleIDPtr Intern(calc::RuleID rule);
  size_t Size() const { return table_.size(); }

 private:
  struct Hash {
    size_t operator()(const calc::RuleID& r) const;
  };
  struct Eq {
    bool operator()(const calc::RuleID& a, const calc::RuleID& b) const { return a.Equals(b) && a.Tier == b.Tier; }
  };
  absl::flat_hash_map<calc::RuleID, std::weak_ptr<const calc::RuleID>, Hash, Eq> table_;
  size_t sweepAt_ = 1024;
};

class CollectorImpl final : public Collector {
 public:
  CollectorImpl(calc::LookupsCache& luc, Config config, const Metrics& metrics, stdx::clock::Clock& clock);
  ~CollectorImpl() override;

  // Collector
  void RegisterMetricsReporter(std::shared_ptr<types::Reporter> reporter) override;
  DataplaneStatsChannel ReportingChannel() override { return ds_; }
  void SetConntrackInfoReader(std::shared_ptr<types::ConntrackInfoReader> reader) override;
  void SetDataplaneInfoReader(std::shared_ptr<DataplaneInfoReader> reader) override;
  void SetPacketInfoReader(std::shared_ptr<types::PacketInfoReader> reader) override;
  Result<void> Start() override;

  // The statistics task's steps.
  void ConvertDataplaneStatsAndApplyUpdate(const pb::DataplaneStats& stats);
  void ApplyPacketInfo(const types::PacketInfo& info);
  void HandleCtInfo(const types::ConntrackInfo& info);
  /// The reporting sweep.
  void CheckEpStats();
  /// Hands the update to every reporter in order.
  void LogMetrics(const types::Update& update);

  // Pending evaluation and its work list.
  void EvaluatePendingRuleTraceForLocalEp(Data& d, std::string_view reason);
  void SnapshotFlowsForRecalc();
  /// One batch; true when the work list is empty afterwards.
  bool ProcessRecalcBatch(Duration budget);

  /// The record of a tuple, or null.
  Data* Find(const types::Tuple& t);
  size_t Records() const { return epStats_.size(); }
  size_t WorkListLength() const { return recalcSnapshot_.size(); }
  size_t WorkListCapacity() const { return recalcSnapshot_.capacity(); }
  Duration PolicyEvalMinInterval() const { return policyEvalMinInterval_; }
  bool HasPolicyEvalTicker() const { return tickerPolicyEval_ != nullptr; }
  /// The reporting sweep's ticker and the pending-evaluation ticker (null when off), for tests
  /// that read their durations or wait for their ticks to be taken.
  const jitter::Ticker& ReportTicker() const { return *ticker_; }
  const jitter::Ticker* PolicyEvalTicker() const { return tickerPolicyEval_.get(); }
  /// The reporters registered, in order.
  const std::vector<std::shared_ptr<types::Reporter>>& Reporters() const { return metricReporters_; }
  app_policy::policystore::PolicyStoreManager& PolicyStores() { return *policyStoreManager_; }
  stdx::clock::Clock& Clock() { return clock_; }

 private:
  struct Endpoints {
    calc::EndpointDataPtr src;
    calc::EndpointDataPtr dst;
  };

  void Run(std::stop_token stop);
  Endpoints FindEndpointBestMatch(const types::Tuple& t) const;
  Data* GetDataAndUpdateEndpoints(const types::Tuple& t, bool expired, bool packetInfo);
  Data& Insert(const types::Tuple& t, calc::EndpointDataPtr src, calc::EndpointDataPtr dst);
  void Remove(const types::Tuple& t);
  void SetEpStatsGauge();
  bool ReportMetrics(Data& d, bool force);
  void SendMetrics(Data& d, types::UpdateType type);
  void TryReportAndExpire(Data& d);
  void HandleDataEndpointOrRulesChanged(Data& d);
  // Expires the record of d's pre-NAT tuple unless it has counters of its own; its tuple is
  // added to removed.
  void CheckPreDNATTuple(Data& d, std::vector<types::Tuple>& removed);
  void CopyPreDNAT(Data& d, const types::Tuple& preDNAT, bool isDNAT);
  Duration ExpiryFor(const types::Tuple& t) const;
  void ObserveSince(::prometheus::Histogram* h, MonoTime start);

  std::shared_ptr<DataplaneInfoReader> dataplaneInfoReader_;
  std::shared_ptr<types::PacketInfoReader> packetInfoReader_;
  std::shared_ptr<types::ConntrackInfoReader> conntrackInfoReader_;
  calc::LookupsCache& luc_;
  absl::node_hash_map<types::Tuple, Data> epStats_;
  stdx::clock::Clock& clock_;
  Metrics metrics_;
  std::unique_ptr<jitter::Ticker> ticker_;
  std::unique_ptr<jitter::Ticker> tickerPolicyEval_;
  Config config_;
  DataplaneStatsChannel ds_ = DataplaneStatsChannel::Make(1000);
  std::vector<std::shared_ptr<types::Reporter>> metricReporters_;
  std::shared_ptr<app_policy::policystore::PolicyStoreManager> policyStoreManager_;
  bool displayDebugTraceLogs_ = false;
  // The work list: each record with the tuple it was held under, so that a record removed
  // meanwhile is recognised without being touched.
  std::vector<std::pair<types::Tuple, Data*>> recalcSnapshot_;
  stdx::clock::WallTime recalcSweepStart_{};
  RuleInterner pendingRules_;
  Duration policyEvalMinInterval_{};
  logrusr::RateLimitedLogger statsErrorLog_;
  // The evaluation counters of the two reasons used ("initial", "recalc").
  ::prometheus::Counter* evalInitial_ = nullptr;
  ::prometheus::Counter* evalRecalc_ = nullptr;
  bool started_ = false;

  // Last, so that they end before anything they use goes.
  std::jthread dataplaneInfoTask_;
  std::jthread statsTask_;
};

/// One direction's pending evaluation of tuple at ep against store, into pending, with the
/// rules of a new list taken from rules.
void EvaluatePendingRuleTrace(rules::RuleDir dir, const app_policy::policystore::PolicyStore& store,
                              const calc::EndpointData& ep, std::vector<RuleIDPtr>& pending,
                              const types::Tuple& tuple, RuleInterner& rules);

/// The dataplane-info task: every envelope applied to the store under its write lock, and
/// OnInSync after an InSync; until the queue is closed or stop is requested.
void LoopProcessingDataplaneInfoUpdates(app_policy::policystore::PolicyStoreManager& manager,
                                        stdx::chans::Channel<EnvelopePtr> infoC, std::stop_token stop);

/// Whether the two endpoint sides differ: one absent, or different keys.
bool EndpointChanged(const calc::EndpointDataPtr& oldEp, const calc::EndpointDataPtr& newEp);
/// The namespace of an endpoint's key: of a workload endpoint's workload ID or of a network
/// set's name, the part before the first "/"; empty otherwise.
std::string EndpointNamespace(const calc::EndpointDataPtr& ep);

}  // namespace nerova::tovak::collector
