#pragma once
// tovak/collector/types/envelope.h: one calculation-graph message put into the ToDataplane
// envelope the collector's policy store reads.
//
//   NEROVA_TRY(auto envelope, WrapPayloadWithEnvelope(event, ++seq));
//   envelope->payload_case();   // ToDataplane::kIpsetUpdate for an IPSetUpdate event
//
// Every payload case of the envelope is reached through its message type, so a case added to
// the protocol is wrapped without a change here. The DatastoreNotReady marker, and any message
// that is no payload, gives "unknown message type: <type>".

#include "lib/std/errors/errors.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/proto/messages.h"

#include <cstdint>
#include <memory>

namespace nerova::tovak::collector::types {

/// A new envelope holding a copy of the event's message, numbered seq.
Result<std::shared_ptr<const pb::ToDataplane>> WrapPayloadWithEnvelope(const calc::Event& event, uint64_t seq);
/// The same for any message; null is an error too.
Result<std::shared_ptr<const pb::ToDataplane>> WrapPayloadWithEnvelope(const google::protobuf::Message* message,
                                                                       uint64_t seq);

}  // namespace nerova::tovak::collector::types
