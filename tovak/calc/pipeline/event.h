#pragma once
// tovak/calc/pipeline/event.h: one element of the calculation graph's output.
//
//   Event               a dataplane message, shared and read-only, or the DatastoreNotReady
//                       marker
//   DatastoreNotReady   the in-process marker that the datastore became unready; never
//                       serialised
//   EventHandler        where the event sequencer hands each event it emits
//   EventTypeName       a stable name of the event's type, for logs
//
//   calc::Event e = calc::MakeEvent(std::move(update));        // a pb::IPSetUpdate
//   calc::EventTypeName(e);                                    // "IPSetUpdate"
//   if (auto* m = std::get_if<calc::EventOf<pb::IPSetRemove>>(&e)) { (*m)->id(); }
//
// A message never changes once it is in an Event: every output queue, the dataplane and the
// policy-sync processor share the one instance. Events may cross threads.

#include "tovak/calc/pipeline/event_fwd.h"
#include "tovak/proto/messages.h"

#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace nerova::tovak::calc {

/// Takes the message into a new shared instance.
template <class M>
  requires std::is_base_of_v<google::protobuf::Message, std::remove_cvref_t<M>>
Event MakeEvent(M&& message) {
  return Event(std::make_shared<const std::remove_cvref_t<M>>(std::forward<M>(message)));
}

/// "DatastoreNotReady", or the message type's name ("IPSetUpdate").
std::string_view EventTypeName(const Event& event);

/// The message held, or null for the marker.
const google::protobuf::Message* EventMessage(const Event& event);

}  // namespace nerova::tovak::calc
