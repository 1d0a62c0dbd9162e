#pragma once
// lumivale/pkg/types/flow.h: aggregated flows in memory, and their conversions from and into
// the flow aggregation messages.
//
//   FlowKey      the identity of a flow: four handles (source, destination, meta, and the
//                encoded policy trace), so that equal keys share storage and comparing or
//                hashing a key touches four addresses
//   Flow         a key (shared, absent only when a message had none), the interval, the
//                labels of both ends as one sorted text each, the counters
//   NewFlowKey   a key from its three parts and a trace
//   ProtoToFlow / FlowIntoProto         a received message into a record, a record into a
//                                       caller's reused message
//   FlowLogPolicyToProto                a key's policies decoded, both lists sorted by index
//
//   auto key = NewFlowKey({.SourceName = "web-1"}, {.DestName = "db-0", .DestPort = 5432},
//                         {.Proto = "tcp", .Reporter = pb::Src, .Action = pb::Allow}, &trace);
//   Flow flow{.Key = key, .SourceLabels = ToHandles(labels)};
//   FlowIntoProto(flow, update.mutable_flow());
//
// A trace is stored as its protocol-buffers encoding, hits in the order the message holds
// them: the same hits in another order make another key, though both decode to the same
// sorted lists. Labels are joined with ","; a label holding "," comes back as two.
//
// Keys and their parts are immutable, so keys and records may be shared between threads
// without locking; the intern tables behind them are safe from any thread (intern.h). A
// message filled here belongs to the caller. Encoding and decoding failures of a trace are
// logged at error level and never stop a conversion; an absent target message is a
// programming error, logged at panic level (which throws Panic).

#include "lumivale/pkg/types/intern.h"
#include "lumivale/proto/messages.h"
#include "platform/log/log.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nerova::lumivale::types {

/// The source end of a flow key (interned as a whole).
struct FlowKeySource {
  std::string SourceName{};
  std::string SourceNamespace{};
  pb::EndpointType SourceType = pb::EndpointTypeUnspecified;

  bool operator==(const FlowKeySource&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const FlowKeySource& s) {
    return H::combine(std::move(h), s.SourceName, s.SourceNamespace, static_cast<int>(s.SourceType));
  }
  /// "{name namespace type}", the type by name.
  std::string String() const;
};

/// The destination end of a flow key (interned as a whole).
struct FlowKeyDestination {
  std::string DestName{};
  std::string DestNamespace{};
  pb::EndpointType DestType = pb::EndpointTypeUnspecified;
  int64_t DestPort = 0;
  std::string DestServiceName{};
  std::string DestServiceNamespace{};
  std::string DestServicePortName{};
  int64_t DestServicePort = 0;

  bool operator==(const FlowKeyDestination&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const FlowKeyDestination& d) {
    return H::combine(std::move(h), d.DestName, d.DestNamespace, static_cast<int>(d.DestType), d.DestPort,
                      d.DestServiceName, d.DestServiceNamespace, d.DestServicePortName, d.DestServicePort);
  }
  /// "{name namespace type port serviceName serviceNamespace servicePortName servicePort}".
  std::string String() const;
};

/// The protocol, reporter and verdict of a flow key (interned as a whole).
struct FlowKeyMeta {
  std::string Proto{};
  pb::Reporter Reporter = pb::ReporterUnspecified;
  pb::Action Action = pb::ActionUnspecified;

  bool operator==(const FlowKeyMeta&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const FlowKeyMeta& m) {
    return H::combine(std::move(h), m.Proto, static_cast<int>(m.Reporter), static_cast<int>(m.Action));
  }
  /// "{proto reporter action}".
  std::string String() const;
};

struct PoliciesTag {};
struct LabelsTag {};

using SourceHandle = Handle<FlowKeySource>;
using DestinationHandle = Handle<FlowKeyDestination>;
using MetaHandle = Handle<FlowKeyMeta>;
/// The protocol-buffers encoding of a PolicyTrace; empty for an absent or empty trace.
using PoliciesHandle = Handle<std::string, PoliciesTag>;
/// Labels written key=value, sorted and joined with ",".
using LabelsHandle = Handle<std::string, LabelsTag>;

extern template class Handle<FlowKeySource>;
extern template class Handle<FlowKeyDestination>;
extern template class Handle<FlowKeyMeta>;
extern template class Handle<std::string, PoliciesTag>;
extern template class Handle<std::string, LabelsTag>;

/// The identity of an aggregated flow; immutable. Equal exactly when all four handles are.
class FlowKey {
 public:
  /// The key of empty parts and no policies.
  FlowKey() = default;
  FlowKey(SourceHandle source, DestinationHandle dest, MetaHandle meta, PoliciesHandle policies)
      : source_(std::move(source)), dest_(std::move(dest)), meta_(std::move(meta)), policies_(std::move(policies)) {}

  const SourceHandle& Source() const { return source_; }
  const DestinationHandle& Destination() const { return dest_; }
  const MetaHandle& Meta() const { return meta_; }
  const PoliciesHandle& Policies() const { return policies_; }

  pb::Action Action() const { return meta_->Action; }
  pb::Reporter Reporter() const { return meta_->Reporter; }
  const std::string& Proto() const { return meta_->Proto; }
  pb::EndpointType SourceType() const { return source_->SourceType; }
  const std::string& SourceName() const { return source_->SourceName; }
  const std::string& SourceNamespace() const { return source_->SourceNamespace; }
  pb::EndpointType DestType() const { return dest_->DestType; }
  const std::string& DestName() const { return dest_->DestName; }
  const std::string& DestNamespace() const { return dest_->DestNamespace; }
  int64_t DestPort() const { return dest_->DestPort; }
  const std::string& DestServiceName() const { return dest_->DestServiceName; }
  const std::string& DestServiceNamespace() const { return dest_->DestServiceNamespace; }
  const std::string& DestServicePortName() const { return dest_->DestServicePortName; }
  int64_t DestServicePort() const { return dest_->DestServicePort; }

  /// Log fields: "source", "destination" and "meta" (their values' texts) and "policies" (the
  /// policies text as stored).
  platform::log::Fields Fields() const;

  friend bool operator==(const FlowKey&, const FlowKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const FlowKey& k) {
    return H::combine(std::move(h), k.source_, k.dest_, k.meta_, k.policies_);
  }
  size_t Hash() const;

 private:
  SourceHandle source_;
  DestinationHandle dest_;
  MetaHandle meta_;
  PoliciesHandle policies_;
};

using FlowKeyPtr = std::shared_ptr<const FlowKey>;

/// One aggregated flow over an interval. Created by a conversion, then handed on by
/// reference (FlowPtr) and never changed.
struct Flow {
  FlowKeyPtr Key{};
  int64_t StartTime = 0;  // Unix seconds
  int64_t EndTime = 0;    // Unix seconds
  LabelsHandle SourceLabels{};
  LabelsHandle DestLabels{};
  int64_t PacketsIn = 0;
  int64_t PacketsOut = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t NumConnectionsStarted = 0;
  int64_t NumConnectionsCompleted = 0;
  int64_t NumConnectionsLive = 0;

  /// Keys compared by value (both absent, or equal).
  friend bool operator==(const Flow& a, const Flow& b);
};

using FlowPtr = std::shared_ptr<const Flow>;

/// A new key of the three parts and trace (absent or empty: no policies).
FlowKeyPtr NewFlowKey(const FlowKeySource& source, const FlowKeyDestination& dest, const FlowKeyMeta& meta,
                      const pb::PolicyTrace* trace);

/// The key of msg, or nothing when msg is absent.
FlowKeyPtr ProtoToFlowKey(const pb::FlowKey* msg);

/// The record of msg. Sorts msg's own label lists in place.
Flow ProtoToFlow(pb::Flow& msg);

/// The handle of trace's encoding (the empty text for an absent trace). A trace that cannot be
/// encoded (a text that is not UTF-8) is logged as "Failed to marshal policy trace" and gives
/// the empty text.
PoliciesHandle ProtoToFlowLogPolicy(const pb::PolicyTrace* trace);

/// Resets target and fills it from flow; the key's policies are always present, so field 15
/// is on the wire even without hits. A flow without a key leaves an empty key.
void FlowIntoProto(const Flow& flow, pb::Flow* target);

/// Fills target's key fields and policies from key, both lists of hits sorted by index; a
/// policies text that does not decode is logged as "Failed to unmarshal policy trace" and
/// leaves what was decoded.
void FlowKeyIntoProto(const FlowKey& key, pb::FlowKey* target);

/// The trace policies encodes, both lists sorted by index (two empty lists for the empty text).
pb::PolicyTrace FlowLogPolicyToProto(const PoliciesHandle& policies);

/// Sorts hits by policy index, ascending; equal indexes end in no defined order.
void SortPolicyHits(google::protobuf::RepeatedPtrField<pb::PolicyHit>& hits);

/// labels, sorted in place in byte order and joined with ","; the empty text for none.
LabelsHandle ToHandles(google::protobuf::RepeatedPtrField<std::string>& labels);
LabelsHandle ToHandles(std::vector<std::string>& labels);

/// The labels of handle: none for the empty text, else the text split at every ",".
std::vector<std::string> FromHandles(const LabelsHandle& handle);

}  // namespace nerova::lumivale::types

template <> struct std::hash<nerova::lumivale::types::FlowKey> {
  size_t operator()(const nerova::lumivale::types::FlowKey& k) const { return k.Hash(); }
};
