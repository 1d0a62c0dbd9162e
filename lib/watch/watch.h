#pragma once
// lib/watch/watch.h: a running watch of resources and the events it delivers.
//
//   EventType   "ADDED", "MODIFIED", "DELETED", "ERROR", or "" for anything else (a bookmark)
//   Event       one event: its type, the resource before and after the change, its error
//   Interface   the handle of a running watch: its event queue and Stop
//
//   NEROVA_TRY(watch::InterfacePtr w, client->Profiles()->Watch(ctx, {}));
//   while (auto event = w->ResultChan().Recv()) {
//     if (const auto* profile = runtime::RecordOf<api::Profile>(*event->object)) { ... }
//   }
//   // the queue closed: the watch ended (stopped, cancelled, or ended by the datastore)
//
// Objects are runtime objects holding the kind's own record; a consumer reaches the record
// with runtime::RecordOf. Threads: one producing task sends on and closes the queue; Stop may
// be called from any task, any number of times.

#include "lib/std/chans/channel.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/runtime/object.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::watch {

using EventType = std::string;
inline constexpr std::string_view kAdded = "ADDED";
inline constexpr std::string_view kModified = "MODIFIED";
inline constexpr std::string_view kDeleted = "DELETED";
inline constexpr std::string_view kError = "ERROR";

using ObjectPtr = std::shared_ptr<platform::k8s::runtime::Object>;

/// One event of a resource watch.
struct Event {
  EventType type{};
  /// The resource before the change (a deletion's deleted object), or null.
  ObjectPtr previous{};
  /// The resource after the change, or null.
  ObjectPtr object{};
  /// The error of an "ERROR" event, or none.
  std::optional<stdx::errors::Error> error{};
};

/// The handle of a running watch. Destroying it stops the watch and waits for its task.
class Interface {
 public:
  virtual ~Interface() = default;
  /// The events, on a queue that the producer closes when the watch ends; for receiving only.
  virtual stdx::chans::Channel<Event> ResultChan() const = 0;
  /// Ends the watch without waiting; the queue is closed after the events already queued.
  virtual void Stop() = 0;
};

using InterfacePtr = std::unique_ptr<Interface>;

}  // namespace nerova::watch
