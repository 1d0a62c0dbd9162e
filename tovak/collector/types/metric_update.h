#pragma once
// tovak/collector/types/metric_update.h: the record the collector hands its reporters, and the
// counters it is built from.
//
//   Counter      the last total a source reported and the amount gathered since the last reset
//   Value        packets and bytes of one direction in one period
//   UpdateType   report (a live flow) or expire (its final report)
//   ServiceInfo  the destination service's port name and number
//   Update       one flow, one direction, one period: endpoints, rule paths and counts
//   Reporter     what receives updates
//
//   Counter c; c.ResetAndSet(100);
//   c.Set(150);   // true: delta 50
//   c.Set(20);    // true: the source restarted, delta 70
//
// Updates are plain values; the endpoint records and rule IDs they point to are shared and
// immutable.

#include "lib/std/errors/errors.h"
#include "tovak/calc/lookups/endpoint_lookups_cache.h"
#include "tovak/calc/lookups/rule_id.h"
#include "tovak/calc/lookups/service_lookups_cache.h"
#include "tovak/collector/types/tuple.h"

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::collector::types {

class Counter {
 public:
  int64_t Absolute() const { return absolute_; }
  int64_t Delta() const { return delta_; }
  /// Takes a new total; false when it equals the last one. A total below the last one (the
  /// source's counter was reset) adds the total itself to the delta.
  bool Set(int64_t total);
  /// Adds amount to both fields; whether it is non-zero.
  bool Increase(int64_t amount);
  void ResetAndSet(int64_t total) { absolute_ = delta_ = total; }
  void Reset() { absolute_ = delta_ = 0; }
  void ResetDelta() { delta_ = 0; }
  /// "absolute=%v delta=%v".
  std::string String() const;

  friend bool operator==(const Counter&, const Counter&) = default;

 private:
  int64_t absolute_ = 0;
  int64_t delta_ = 0;
};

struct Value {
  int64_t DeltaPackets = 0;
  int64_t DeltaBytes = 0;

  void Reset() { DeltaPackets = DeltaBytes = 0; }
  void Increment(int64_t packets, int64_t bytes) {
    DeltaPackets += packets;
    DeltaBytes += bytes;
  }
  /// "delta=%v deltaBytes=%v".
  std::string String() const;
  friend bool operator==(const Value&, const Value&) = default;
};

enum class UpdateType : int {
  kReport = 0,
  kExpire = 1,
};
/// "report" for 0, "expire" for any other value.
std::string_view String(UpdateType type);

struct ServiceInfo {
  calc::ServicePortName ServicePortName{};
  int PortNum = 0;

  /// "namespace/name", then ":" and the port name when there is one.
  std::string String() const;
  /// The form in structured log fields: only the name and namespace.
  std::string LogForm() const;
  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

using RuleIDPtr = std::shared_ptr<const calc::RuleID>;

struct Update {
  types::UpdateType UpdateType = types::UpdateType::kReport;
  types::Tuple Tuple{};
  int NatOutgoingPort = 0;
  calc::EndpointDataPtr SrcEp{};
  calc::EndpointDataPtr DstEp{};
  ServiceInfo DstService{};
  bool IsConnection = false;
  std::vector<RuleIDPtr> RuleIDs{};
  std::vector<RuleIDPtr> PendingRuleIDs{};
  bool HasDenyRule = false;
  RuleIDPtr UnknownRuleID{};
  Value InMetric{};
  Value OutMetric{};

  /// The last of RuleIDs, else UnknownRuleID (which may be null).
  RuleIDPtr GetLastRuleID() const;
  /// "MetricUpdate: type=%s tuple={%v}, srcEp={%v} dstEp={%v} isConnection={%v}, ruleID={%v},
  /// unknownRuleID={%v} inMetric={%s} outMetric={%s}".
  std::string String() const;
};

/// An endpoint's text in Update::String: "<unknown>" when absent, "HEP(host/endpoint)",
/// "WEP(host/orchestrator/workload/endpoint)", empty for any other key.
std::string EndpointText(const calc::EndpointData* ep);

/// Receives what the collector reports: the collector passes Update values, the flow-log
/// reporter a shared list of flow logs; each receiver checks for the kind it expects.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual Result<void> Report(const std::any& update) = 0;
  virtual Result<void> Start() = 0;
};

}  // namespace nerova::tovak::collector::types
