/*
 * Reads the variant behind Event: one visit reduces it to a plain message pointer, whose
 * descriptor then supplies the type name.
 */
#include "tovak/calc/pipeline/event.h"

namespace nerova::tovak::calc {

Event::Event() = default;
Event::Event(const Event& other) = default;
Event::Event(Event&& other) noexcept = default;
Event& Event::operator=(const Event& other) = default;
Event& Event::operator=(Event&& other) noexcept = default;
Event::~Event() = default;

const google::protobuf::Message* EventMessage(const Event& event) {
  return std::visit(
      [](const auto& e) -> const google::protobuf::Message* {
        // The marker has no get(), so this must be decided at compile time.
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, DatastoreNotReady>) {
          return nullptr;
        } else {
          return e.get();
        }
      },
      event);
}

std::string_view EventTypeName(const Event& event) {
  const google::protobuf::Message* message = EventMessage(event);
  if (message == nullptr) {
    // Null also comes from an alternative holding an empty shared_ptr, hence the second name.
    return std::holds_alternative<DatastoreNotReady>(event) ? "DatastoreNotReady" : "<nil>";
  }
  return message->GetDescriptor()->name();
}

}  // namespace nerova::tovak::calc
