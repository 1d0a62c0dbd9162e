/*
 * Wraps a calculation-graph message in a new ToDataplane by looking up, through protobuf
 * reflection, the payload field that has the message's type. The event overload first extracts the
 * event's message, then hands over to the message overload, which does the lookup and the copy.
 * The lookup table is built once from the envelope's descriptor and serves later calls.
 */
#include "tovak/collector/types/envelope.h"

#include <absl/container/flat_hash_map.h>

namespace nerova::tovak::collector::types {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

/// The envelope's payload field of each message type.
const absl::flat_hash_map<const Descriptor*, const FieldDescriptor*>& PayloadFields() {
  // Filled on first use; C++ runs a function-local static's initializer once even when threads
  // race. The map is never deleted, so nothing is torn down at exit.
  static const auto* fields = [] {
    auto* m = new absl::flat_hash_map<const Descriptor*, const FieldDescriptor*>();
    const auto* payload = pb::ToDataplane::descriptor()->FindOneofByName("payload");
    for (int i = 0; i < payload->field_count(); ++i) {
      const FieldDescriptor* f = payload->field(i);
      // emplace keeps the first entry, so of two payload fields sharing a message type only the
      // earlier would be reachable.
      m->emplace(f->message_type(), f);
    }
    return m;
  }();
  return *fields;
}

}  // namespace

Result<std::shared_ptr<const pb::ToDataplane>> WrapPayloadWithEnvelope(const google::protobuf::Message* message,
                                                                       uint64_t seq) {
  if (message == nullptr) {
    return Error::New("unknown message type: <nil>");
  }
  const auto& fields = PayloadFields();
  // Descriptors match by address, not by name.
  auto it = fields.find(message->GetDescriptor());
  if (it == fields.end()) {
    return Error::New("unknown message type: *" + message->GetDescriptor()->full_name());
  }
  auto envelope = std::make_shared<pb::ToDataplane>();
  envelope->set_sequence_number(seq);
  envelope->GetReflection()->MutableMessage(envelope.get(), it->second)->CopyFrom(*message);
  return std::shared_ptr<const pb::ToDataplane>(std::move(envelope));
}

Result<std::shared_ptr<const pb::ToDataplane>> WrapPayloadWithEnvelope(const calc::Event& event, uint64_t seq) {
  const google::protobuf::Message* message = calc::EventMessage(event);
  if (message == nullptr) {
    return Error::New("unknown message type: calc.DatastoreNotReady");
  }
  return WrapPayloadWithEnvelope(message, seq);
}

}  // namespace nerova::tovak::collector::types
