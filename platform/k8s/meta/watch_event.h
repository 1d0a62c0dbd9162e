#pragma once
// platform/k8s/meta/watch_event.h: one event of a watch stream.
//
//   {"type":"ADDED","object":{"kind":"IPPool","apiVersion":"crd.example/v3","metadata":{...}}}
//
// The object is carried as raw JSON; the reader decodes it by its kind.

#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <string>
#include <string_view>

namespace nerova::platform::k8s::meta {

/// WatchEvent.type values.
inline constexpr std::string_view kWatchEventAdded = "ADDED";
inline constexpr std::string_view kWatchEventModified = "MODIFIED";
inline constexpr std::string_view kWatchEventDeleted = "DELETED";
inline constexpr std::string_view kWatchEventBookmark = "BOOKMARK";
/// The object is a Status describing the failure.
inline constexpr std::string_view kWatchEventError = "ERROR";

/// A watch event: its type and the object it is about. Both always written; an empty object
/// is written null.
struct WatchEvent {
  std::string type{};
  stdx::json::RawJson object{};

  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
  NEROVA_JSON_CODEC(WatchEvent);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("WatchEvent", json::Field("type", &WatchEvent::type),
                        json::Field("object", &WatchEvent::object));
  }
};

}  // namespace nerova::platform::k8s::meta
