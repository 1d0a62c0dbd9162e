#pragma once
// tovak/collector/data.h: the collector's record of one flow.
//
//   Data   the flow's tuple and endpoints, its connection-tracking counters in both
//          directions, destination-NAT and service facts, an ingress and an egress RuleTrace,
//          the pending (staged-inclusive) rule lists, and the stamps that drive reporting and
//          expiry; the four builders of the metric updates reporters receive
//
//   Data d(tuple, srcEp, dstEp, clock.Monotonic());
//   d.AddRuleID(rule, matchIdx, packets, bytes, now);   // by the rule's direction
//   if (d.VerdictFound()) reporter.Report(d.MetricUpdateIngressNoConn(types::UpdateType::kReport));
//
// Stamps are monotonic readings handed in by the caller, so one clock serves the whole
// collector. A record belongs to the collector's statistics task: no locking.

#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "tovak/calc/lookups/endpoint_lookups_cache.h"
#include "tovak/collector/rule_trace.h"
#include "tovak/collector/types/metric_update.h"
#include "tovak/collector/types/tuple.h"

#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::collector {

using MonoTime = stdx::clock::MonoTime;

/// Whether the endpoint is present and local.
inline bool IsLocalEndpoint(const calc::EndpointDataPtr& ep) { return ep != nullptr && ep->IsLocal(); }

class Data {
 public:
  /// Dirty from the start, both stamps now.
  Data(const types::Tuple& tuple, calc::EndpointDataPtr srcEp, calc::EndpointDataPtr dstEp, MonoTime now);
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  bool IsDirty() const { return dirty_; }
  MonoTime UpdatedAt() const { return updatedAt_; }
  MonoTime RuleUpdatedAt() const { return ruleUpdatedAt_; }
  stdx::clock::Duration DurationSinceLastUpdate(MonoTime now) const { return now - updatedAt_; }
  stdx::clock::Duration DurationSinceLastRuleUpdate(MonoTime now) const { return now - ruleUpdatedAt_; }
  /// The last pending evaluation; nothing when never evaluated.
  std::optional<MonoTime> LastPolicyEvalAt() const { return lastPolicyEvalAt_; }
  void SetLastPolicyEvalAt(MonoTime now) { lastPolicyEvalAt_ = now; }

  rules::RuleAction IngressAction() const { return IngressRuleTrace.Action(); }
  rules::RuleAction EgressAction() const { return EgressRuleTrace.Action(); }
  const types::Counter& ConntrackPacketsCounter() const { return conntrackPktsCtr_; }
  const types::Counter& ConntrackBytesCounter() const { return conntrackBytesCtr_; }
  const types::Counter& ConntrackPacketsCounterReverse() const { return conntrackPktsCtrReverse_; }
  const types::Counter& ConntrackBytesCounterReverse() const { return conntrackBytesCtrReverse_; }

  /// Takes the initiating direction's totals; dirty when either changed.
  void SetConntrackCounters(int64_t packets, int64_t bytes, MonoTime now);
  /// Takes the reply direction's totals; dirty when either changed.
  void SetConntrackCountersReverse(int64_t packets, int64_t bytes, MonoTime now);
  /// No connection any more: not expired, every connection counter zero.
  void ResetConntrackCounters();
  void SetExpired(MonoTime now);
  /// Clears the dirty flag and the deltas of the four connection-tracking counters.
  void ClearConnDirtyFlag();
  /// False while a local end's direction has no verdict.
  bool VerdictFound() const;

  /// Records the rule in the trace of its direction; any other direction does nothing.
  RuleMatch AddRuleID(const RuleIDPtr& rule, int matchIdx, int64_t packets, int64_t bytes, MonoTime now);
  /// Replaces what conflicted with the rule in the trace of its direction.
  void ReplaceRuleID(const RuleIDPtr& rule, int matchIdx, int64_t packets, int64_t bytes, MonoTime now);

  /// The tuple as it was before destination NAT; an error ("tuple is not a DNAT connection")
  /// and the tuple itself when the flow was not NATed.
  std::pair<types::Tuple, std::optional<stdx::errors::Error>> PreDNATTuple() const;

  /// Every field, for trace logs.
  std::string String();

  types::Update MetricUpdateIngressConn(types::UpdateType type);
  types::Update MetricUpdateEgressConn(types::UpdateType type);
  types::Update MetricUpdateIngressNoConn(types::UpdateType type);
  types::Update MetricUpdateEgressNoConn(types::UpdateType type);

  const types::Tuple Tuple;
  calc::EndpointDataPtr SrcEp;
  calc::EndpointDataPtr DstEp;
  bool IsDNAT = false;
  types::Address16 PreDNATAddr{};
  int PreDNATPort = 0;
  calc::ServicePortName DstSvc{};
  bool IsConnection = false;
  /// Nothing here sets it.
  bool IsProxied = false;
  int NatOutgoingPort = 0;
  RuleTrace IngressRuleTrace;
  RuleTrace EgressRuleTrace;
  std::vector<RuleIDPtr> IngressPendingRuleIDs;
  std::vector<RuleIDPtr> EgressPendingRuleIDs;
  /// At least one report was sent for the current flow period.
  bool Reported = false;
  /// Packet information arrived since the last report.
  bool UnreportedPacketInfo = false;
  /// The connection ended; the record waits for its final report.
  bool Expired = false;

 private:
  types::Update BaseUpdate(types::UpdateType type, RuleTrace& trace, const std::vector<RuleIDPtr>& pending) const;
  RuleTrace* TraceFor(rules::RuleDir dir);

  types::Counter conntrackPktsCtr_;
  types::Counter conntrackPktsCtrReverse_;
  types::Counter conntrackBytesCtr_;
  types::Counter conntrackBytesCtrReverse_;
  MonoTime updatedAt_;
  MonoTime ruleUpdatedAt_;
  std::optional<MonoTime> lastPolicyEvalAt_;
  bool dirty_ = true;
};

/// The one error of PreDNATTuple on a record that is not NATed.
const stdx::errors::Error& ErrNotDNATTuple();

}  // namespace nerova::tovak::collector
