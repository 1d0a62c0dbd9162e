#pragma once
// tovak/collector/flowlog/flowlog.h: the records of flow-log aggregation.
//
//   FlowMeta      the aggregation key: protocol and destination port, both ends' metadata,
//                 the destination service, the verdict and the reporting side
//   FlowSpec      what one key gathered since the last flush: connection statistics, the
//                 labels both ends share, the enforced policy sets seen and the pending one
//   FlowLog       one exported record of an interval
//
//   FlowSpec spec = NewFlowSpec(update, false);
//   spec.AggregateMetricUpdate(next);
//   std::vector<FlowLog> logs = spec.ToFlowLogs(meta, start, end, true, true);
//
// Addresses are zero, the source port -1 and endpoint names "-" once a key is aggregated
// (NewFlowMetaWithPrefixNameAggregation): every pod of one deployment talking to one port
// falls into one key. A policy set holds policy-hit texts "%d|%s|%s" (index, flow-log policy
// name, rule index); staged policies count in the pending set only.
//
// Specs and statistics have no lock of their own: the aggregator (aggregator.h) touches them
// under its lock. Records are plain values.

#include "lib/std/clock/clock.h"
#include "lib/std/uniquelabels/map.h"
#include "tovak/collector/types/metadata.h"
#include "tovak/collector/types/metric_update.h"
#include "tovak/collector/types/tuple.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tovak::collector::flowlog {

using Time = stdx::clock::WallTime;

inline constexpr std::string_view kActionAllow = "allow";
inline constexpr std::string_view kActionDeny = "deny";
inline constexpr std::string_view kReporterSrc = "src";
inline constexpr std::string_view kReporterDst = "dst";
/// The only process name: no process information exists.
inline constexpr std::string_view kNoProcess = "-";

/// Aggregation levels; every aggregator of the system works at prefix-name aggregation.
using AggregationKind = int;
inline constexpr AggregationKind kFlowPrefixName = 2;

/// JSON: "namespace", "name", "port_name", "port_num".
struct FlowService {
  std::string Namespace{};
  std::string Name{};
  std::string PortName{};
  int64_t PortNum = 0;

  friend bool operator==(const FlowService&, const FlowService&) = default;
  std::string String() const;
};
/// {"-", "-", "-", 0}.
FlowService NoService();

/// The aggregation key. JSON: "tuple", "sourceMeta", "destinationMeta", "destinationService",
/// "action", "flowReporter".
struct FlowMeta {
  types::Tuple Tuple{};
  types::Metadata SrcMeta{};
  types::Metadata DstMeta{};
  FlowService DstService{};
  std::string Action{};
  std::string Reporter{};

  friend bool operator==(const FlowMeta&, const FlowMeta&) = default;
  template <class H>
  friend H AbslHashValue(H h, const FlowMeta& m) {
    return H::combine(std::move(h), m.Tuple, m.SrcMeta.Type, m.SrcMeta.Namespace, m.SrcMeta.Name,
                      m.SrcMeta.AggregatedName, m.DstMeta.Type, m.DstMeta.Namespace, m.DstMeta.Name,
                      m.DstMeta.AggregatedName, m.DstService.Namespace, m.DstService.Name, m.DstService.PortName,
                      m.DstService.PortNum, m.Action, m.Reporter);
  }
  /// "{Tuple:{...} SrcMeta:{...} DstMeta:{...} DstService:{...} Action:... Reporter:...}".
  std::string String() const;
};

/// The counters of a flow log. JSON: "packetsIn", "packetsOut", "bytesIn", "bytesOut",
/// "numFlows", "numFlowsStarted", "numFlowsCompleted".
struct FlowReportedStats {
  int64_t PacketsIn = 0;
  int64_t PacketsOut = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t NumFlows = 0;
  int64_t NumFlowsStarted = 0;
  int64_t NumFlowsCompleted = 0;

  void Add(const FlowReportedStats& other);
  friend bool operator==(const FlowReportedStats&, const FlowReportedStats&) = default;
  std::string String() const;
};

/// The statistics of one flow log.
struct FlowProcessReportedStats : FlowReportedStats {};

/// The connections behind a key's counters, each with its NAT outgoing port.
struct FlowReferences {
  types::Set flowsStartedRefs{};    // started in the interval
  types::Set flowsCompletedRefs{};  // completed in the interval
  types::Set flowsRefsActive{};     // active now
  types::Set flowsRefs{};           // seen in the interval
};

struct FlowStats : FlowReportedStats {
  FlowReferences refs{};

  /// Aggregates u: started when not active (or already started), active on a report;
  /// completed and no longer active on an expire; always seen; the deltas added.
  void AggregateFlowStats(const types::Update& u, bool displayDebugTraceLogs);
  /// A new interval: no started or completed connection, the active ones seen, counters 0
  /// but NumFlows.
  void Reset();
  int64_t ActiveCount() const { return static_cast<int64_t>(refs.flowsRefsActive.Len()); }
};
/// The statistics of u's connection alone.
FlowStats NewFlowStats(const types::Update& u);

struct FlowStatsByProcess {
  absl::flat_hash_map<std::string, FlowStats> statsByProcessName{};
  bool displayDebugTraceLogs = false;
};

/// Interned label maps of both ends; the nil map (absent) differs from the empty one.
struct FlowLabels {
  stdx::uniquelabels::Map SrcLabels{};
  stdx::uniquelabels::Map DstLabels{};
};
FlowLabels NewFlowLabels(const types::Update& u);

/// Policy-hit texts.
using FlowPolicySet = absl::flat_hash_set<std::string>;
using FlowEnforcedPolicySets = std::vector<FlowPolicySet>;

/// The policy set of ids (see the file comment); enforced skips staged policies and counts the
/// kept ones' indexes without them. An absent entry keeps its position.
FlowPolicySet NewPolicySet(const std::vector<types::RuleIDPtr>& ids, bool enforced);

/// One exported record: the interval, the key, the labels, the counters and the policy sets
/// (absent when the aggregator does not include policies).
struct FlowLog : FlowMeta, FlowLabels, FlowProcessReportedStats {
  Time StartTime{};
  Time EndTime{};
  std::optional<FlowPolicySet> FlowEnforcedPolicySet{};
  std::optional<FlowPolicySet> FlowPendingPolicySet{};

  /// The key, the counters and the policy sets, for log lines.
  std::string String() const;
};
/// What the flow-log reporter hands each dispatcher: one list, shared, never changed.
using FlowLogs = std::vector<FlowLog>;
using FlowLogsPtr = std::shared_ptr<const FlowLogs>;

/// What one key gathered in the current interval.
struct FlowSpec : FlowStatsByProcess, FlowLabels {
  FlowEnforcedPolicySets enforcedPolicySets{};
  FlowPolicySet pendingPolicySet{};
  bool resetAggrData = false;  // the next update starts labels and policy sets afresh

  /// Folds u in: after a flush labels and policy sets start afresh; labels keep what both
  /// ends' maps share (system annotations dropped); a new enforced set is appended; the
  /// pending set is replaced.
  void AggregateMetricUpdate(const types::Update& u);
  /// The flow logs of key over [start, end]: one per enforced set with includePolicies (and
  /// the split warning for more than one), else one without policy sets; none without
  /// statistics.
  std::vector<FlowLog> ToFlowLogs(const FlowMeta& key, Time start, Time end, bool includeLabels,
                                  bool includePolicies) const;
  /// Resets every process's statistics and sets resetAggrData.
  void Reset();
  /// The active connections of process "-", whose entry goes when it has none.
  int64_t GarbageCollect();
  int64_t GetActiveFlowsCount() const;
  /// Whether u's tuple is active in process "-".
  bool ContainsActiveRefs(const types::Update& u) const;
  /// Adds other's active connections of process "-" here, with u's NAT port.
  void MergeWith(const types::Update& u, const FlowSpec& other);
};
FlowSpec NewFlowSpec(const types::Update& u, bool displayDebugTraceLogs);

/// The key of u before aggregation: its tuple, both ends' metadata, the service (when
/// includeService and u has one), the verdict and side of its last rule. Fails with "could
/// not extract metadata for source %v" / "... destination %v", or "invalid metric update"
/// (logged as "no rule id present") when u has no rule ID.
Result<FlowMeta> NewFlowMeta(const types::Update& u, bool includeService);
/// NewFlowMeta with addresses zeroed, source port -1 and both names "-".
Result<FlowMeta> NewFlowMetaWithPrefixNameAggregation(const types::Update& u, bool includeService);

}  // namespace nerova::tovak::collector::flowlog
