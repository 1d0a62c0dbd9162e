/*
 * Converts flows between their protocol-buffers messages and in-memory records whose key parts and
 * labels are interned handles. ProtoToFlow takes a received message in, building the key from
 * three parts and an encoded policy trace; FlowIntoProto takes the way back into a message the
 * caller supplies. Labels are sorted on the way in, but a trace keeps its order of hits until it
 * is decoded. A trace that fails to encode or decode is logged and the conversion goes on.
 */
#include "lumivale/pkg/types/flow.h"

#include "lib/std/gofmt/split.h"
#include "lib/std/gofmt/utf8.h"
#include "lumivale/pkg/types/intern_internal.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <algorithm>

namespace nerova::lumivale::types {

// These match the extern template lines in flow.h, which stop other units from instantiating the
// handles themselves; a handle type declared there needs its line here too, or linking can fail.
template class Handle<FlowKeySource>;
template class Handle<FlowKeyDestination>;
template class Handle<FlowKeyMeta>;
template class Handle<std::string, PoliciesTag>;
template class Handle<std::string, LabelsTag>;

namespace {

namespace log = platform::log;

// Whether every text of hit and its trigger is UTF-8, as the encoding of a string field must be.
bool TextsAreUtf8(const pb::PolicyHit& hit) {
  // Follows the chain of triggers in a loop, not by recursion, so a long chain costs no stack; it
  // ends at the first hit without a trigger.
  for (const pb::PolicyHit* h = &hit; h != nullptr; h = h->has_trigger() ? &h->trigger() : nullptr) {
    if (!stdx::gofmt::ValidString(h->namespace_()) || !stdx::gofmt::ValidString(h->name()) ||
        !stdx::gofmt::ValidString(h->tier())) {
      return false;
    }
  }
  return true;
}

bool TextsAreUtf8(const pb::PolicyTrace& trace) {
  const auto utf8 = [](const pb::PolicyHit& hit) { return TextsAreUtf8(hit); };
  return std::all_of(trace.enforced_policies().begin(), trace.enforced_policies().end(), utf8) &&
         std::all_of(trace.pending_policies().begin(), trace.pending_policies().end(), utf8);
}

// Decodes policies into trace (cleared first), logging a failure.
void DecodeTrace(const PoliciesHandle& policies, pb::PolicyTrace& trace) {
  if (!trace.ParseFromString(policies.Value())) {
    log::WithError(Error::New("cannot parse invalid wire-format data")).Error("Failed to unmarshal policy trace");
  }
}

void SortTrace(pb::PolicyTrace& trace) {
  SortPolicyHits(*trace.mutable_enforced_policies());
  SortPolicyHits(*trace.mutable_pending_policies());
}

template <class List>
LabelsHandle JoinSorted(List& labels) {
  // Sorting first makes the text independent of the order received: b=2, a=1 and a=1, b=2 both
  // become a=1,b=2 and so give equal handles. Duplicates stay.
  std::sort(labels.begin(), labels.end());
  return LabelsHandle::Make(absl::StrJoin(labels, ","));
}

void AddLabels(const LabelsHandle& handle, google::protobuf::RepeatedPtrField<std::string>& out) {
  // The empty text means no labels, so nothing is added, not even an empty label.
  if (handle->empty()) {
    return;
  }
  for (std::string_view label : stdx::gofmt::Split(handle.Value(), ",")) {
    out.Add(std::string(label));
  }
}

}  // namespace

std::string FlowKeySource::String() const {
  // The doubled braces print one brace each; the inner pairs take the arguments. An empty
  // namespace leaves two spaces in a row, so the type keeps its place.
  return fmt::format("{{{} {} {}}}", SourceName, SourceNamespace, proto::EnumText(SourceType));
}

std::string FlowKeyDestination::String() const {
  return fmt::format("{{{} {} {} {} {} {} {} {}}}", DestName, DestNamespace, proto::EnumText(DestType), DestPort,
                     DestServiceName, DestServiceNamespace, DestServicePortName, DestServicePort);
}

std::string FlowKeyMeta::String() const {
  return fmt::format("{{{} {} {}}}", Proto, proto::EnumText(Reporter), proto::EnumText(Action));
}

log::Fields FlowKey::Fields() const {
  return {{"source", source_.Value()},
          {"destination", dest_.Value()},
          {"meta", meta_.Value()},
          {"policies", policies_.Value()}};
}

size_t FlowKey::Hash() const {
  size_t h = source_.Hash();
  for (size_t part : {dest_.Hash(), meta_.Hash(), policies_.Hash()}) {
    // Binds as (h * 1000003) ^ part, with size_t overflow wrapping round. The multiplication makes
    // the order of the parts count, so exchanging two parts' hashes normally gives another result.
    h = h * 1000003u ^ part;
  }
  return h;
}

bool operator==(const Flow& a, const Flow& b) {
  // Keys are dereferenced only when both are present. With one or both missing the pointers are
  // compared, so two missing keys are equal and a missing one differs from any real key.
  const bool sameKey = a.Key == nullptr || b.Key == nullptr ? a.Key == b.Key : *a.Key == *b.Key;
  return sameKey && a.StartTime == b.StartTime && a.EndTime == b.EndTime && a.SourceLabels == b.SourceLabels &&
         a.DestLabels == b.DestLabels && a.PacketsIn == b.PacketsIn && a.PacketsOut == b.PacketsOut &&
         a.BytesIn == b.BytesIn && a.BytesOut == b.BytesOut && a.NumConnectionsStarted == b.NumConnectionsStarted &&
         a.NumConnectionsCompleted == b.NumConnectionsCompleted && a.NumConnectionsLive == b.NumConnectionsLive;
}

PoliciesHandle ProtoToFlowLogPolicy(const pb::PolicyTrace* trace) {
  if (trace == nullptr) {
    return PoliciesHandle::Make(std::string());
  }
  std::string bytes;
  // The check comes first, so a single bad text drops the whole trace, not just its hit. The
  // resulting key equals that of the same flow without policies.
  if (!TextsAreUtf8(*trace) || !trace->SerializeToString(&bytes)) {
    log::WithError(Error::New("string field contains invalid UTF-8")).Error("Failed to marshal policy trace");
    return PoliciesHandle::Make(std::string());
  }
  return PoliciesHandle::Make(bytes);
}

FlowKeyPtr NewFlowKey(const FlowKeySource& source, const FlowKeyDestination& dest, const FlowKeyMeta& meta,
                      const pb::PolicyTrace* trace) {
  return std::make_shared<const FlowKey>(SourceHandle::Make(source), DestinationHandle::Make(dest),
                                         MetaHandle::Make(meta), ProtoToFlowLogPolicy(trace));
}

FlowKeyPtr ProtoToFlowKey(const pb::FlowKey* msg) {
  if (msg == nullptr) {
    return nullptr;
  }
  return NewFlowKey(
      {.SourceName = msg->source_name(), .SourceNamespace = msg->source_namespace(), .SourceType = msg->source_type()},
      {.DestName = msg->dest_name(),
       .DestNamespace = msg->dest_namespace(),
       .DestType = msg->dest_type(),
       .DestPort = msg->dest_port(),
       .DestServiceName = msg->dest_service_name(),
       .DestServiceNamespace = msg->dest_service_namespace(),
       .DestServicePortName = msg->dest_service_port_name(),
       .DestServicePort = msg->dest_service_port()},
      {.Proto = msg->proto(), .Reporter = msg->reporter(), .Action = msg->action()},
      msg->has_policies() ? &msg->policies() : nullptr);
}

// msg is not const because ToHandles sorts its label lists in place. A message without a key gives
// a null Key, which callers must test before use.
Flow ProtoToFlow(pb::Flow& msg) {
  return Flow{.Key = msg.has_key() ? ProtoToFlowKey(&msg.key()) : nullptr,
              .StartTime = msg.start_time(),
              .EndTime = msg.end_time(),
              .SourceLabels = ToHandles(*msg.mutable_source_labels()),
              .DestLabels = ToHandles(*msg.mutable_dest_labels()),
              .PacketsIn = msg.packets_in(),
              .PacketsOut = msg.packets_out(),
              .BytesIn = msg.bytes_in(),
              .BytesOut = msg.bytes_out(),
              .NumConnectionsStarted = msg.num_connections_started(),
              .NumConnectionsCompleted = msg.num_connections_completed(),
              .NumConnectionsLive = msg.num_connections_live()};
}

void FlowIntoProto(const Flow& flow, pb::Flow* target) {
  if (target == nullptr) {
    log::Panic("FlowIntoProto called with nil proto");
  }
  target->Clear();
  // Done before flow.Key is looked at, so that key and policies are present even for a flow
  // without a key. It must follow Clear, which would remove them.
  target->mutable_key()->mutable_policies();
  if (flow.Key != nullptr) {
    FlowKeyIntoProto(*flow.Key, target->mutable_key());
  }
  target->set_start_time(flow.StartTime);
  target->set_end_time(flow.EndTime);
  AddLabels(flow.SourceLabels, *target->mutable_source_labels());
  AddLabels(flow.DestLabels, *target->mutable_dest_labels());
  target->set_packets_in(flow.PacketsIn);
  target->set_packets_out(flow.PacketsOut);
  target->set_bytes_in(flow.BytesIn);
  target->set_bytes_out(flow.BytesOut);
  target->set_num_connections_started(flow.NumConnectionsStarted);
  target->set_num_connections_completed(flow.NumConnectionsCompleted);
  target->set_num_connections_live(flow.NumConnectionsLive);
}

void FlowKeyIntoProto(const FlowKey& key, pb::FlowKey* target) {
  if (target == nullptr) {
    log::Panic("FlowKeyIntoProto called with nil proto");
  }
  target->set_source_name(key.SourceName());
  target->set_source_namespace(key.SourceNamespace());
  target->set_source_type(key.SourceType());
  target->set_dest_name(key.DestName());
  target->set_dest_namespace(key.DestNamespace());
  target->set_dest_type(key.DestType());
  target->set_dest_port(key.DestPort());
  target->set_dest_service_name(key.DestServiceName());
  target->set_dest_service_namespace(key.DestServiceNamespace());
  target->set_dest_service_port_name(key.DestServicePortName());
  target->set_dest_service_port(key.DestServicePort());
  target->set_proto(key.Proto());
  target->set_reporter(key.Reporter());
  target->set_action(key.Action());
  // Parsing clears old hits first, and the empty text parses to an empty trace without an error.
  // Sorting follows because the handle keeps the hits in the order they came.
  DecodeTrace(key.Policies(), *target->mutable_policies());
  SortTrace(*target->mutable_policies());
}

pb::PolicyTrace FlowLogPolicyToProto(const PoliciesHandle& policies) {
  pb::PolicyTrace trace;
  if (!policies->empty()) {
    DecodeTrace(policies, trace);
  }
  SortTrace(trace);
  return trace;
}

void SortPolicyHits(google::protobuf::RepeatedPtrField<pb::PolicyHit>& hits) {
  // The pointer iterators let the sort swap pointers and not whole messages: indexes 2, 0, 1
  // become 0, 1, 2 without copying a hit.
  std::sort(hits.pointer_begin(), hits.pointer_end(),
            [](const pb::PolicyHit* a, const pb::PolicyHit* b) { return a->policy_index() < b->policy_index(); });
}

LabelsHandle ToHandles(google::protobuf::RepeatedPtrField<std::string>& labels) { return JoinSorted(labels); }

LabelsHandle ToHandles(std::vector<std::string>& labels) { return JoinSorted(labels); }

std::vector<std::string> FromHandles(const LabelsHandle& handle) {
  if (handle->empty()) {
    return {};
  }
  const std::vector<std::string_view> pieces = stdx::gofmt::Split(handle.Value(), ",");
  // The pieces are views into the handle's text, so they are copied into strings that the caller
  // owns and that do not depend on the handle.
  return std::vector<std::string>(pieces.begin(), pieces.end());
}

}  // namespace nerova::lumivale::types
