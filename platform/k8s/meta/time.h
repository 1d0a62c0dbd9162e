#pragma once
// platform/k8s/meta/time.h: the API's wall-clock time, whole seconds in UTC.
//
//   Time           an instant at second precision; the zero time is Go's (0001-01-01 UTC)
//   ParseTime      RFC 3339 text as the API server sends it
//
//   Time created = Time::Now(clock);                 // fractions of a second dropped
//   json::Encode(created)  -> "\"2024-03-01T12:30:05Z\""
//   json::Encode(Time{})   -> "null"
//
// On input, null reads as the zero time, and any RFC 3339 text is accepted: a fraction of a
// second is dropped (the time is truncated to the second before it) and an offset is
// converted to UTC.

#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/writer.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::stdx::clock {
class Clock;
}  // namespace nerova::stdx::clock

namespace nerova::platform::k8s::meta {

/// A wall-clock instant in whole seconds. Plain value; ordered by instant.
class Time {
 public:
  /// The zero time, 0001-01-01T00:00:00Z (written as null).
  constexpr Time() = default;
  /// t as whole seconds.
  constexpr explicit Time(std::chrono::sys_seconds t) : t_(t) {}
  /// t truncated to the whole second at or before it.
  explicit Time(std::chrono::system_clock::time_point t) : t_(std::chrono::floor<std::chrono::seconds>(t)) {}

  /// The clock's wall time, truncated to the second.
  static Time Now(const stdx::clock::Clock& clock);
  /// The instant seconds after 1970-01-01T00:00:00Z.
  static constexpr Time FromUnix(int64_t seconds) { return Time(std::chrono::sys_seconds(std::chrono::seconds(seconds))); }

  bool IsZero() const { return t_ == kZero; }
  /// Seconds since 1970-01-01T00:00:00Z (negative before it; -62135596800 for the zero time).
  int64_t Unix() const { return t_.time_since_epoch().count(); }
  std::chrono::sys_seconds TimePoint() const { return t_; }
  /// "2006-01-02T15:04:05Z", also for the zero time ("0001-01-01T00:00:00Z").
  std::string RFC3339() const;

  friend constexpr auto operator<=>(const Time&, const Time&) = default;

 private:
  static constexpr std::chrono::sys_seconds kZero =
      std::chrono::sys_days(std::chrono::year(1) / std::chrono::January / 1);

  std::chrono::sys_seconds t_ = kZero;
};

/// "YYYY-MM-DDThh:mm:ss" with an optional fraction ('.' or ',' and digits, dropped) and "Z"
/// or an offset "+hh:mm"/"-hh:mm", as Go's time.Parse(time.RFC3339, ...) reads it. Errors
/// name the text.
Result<Time> ParseTime(std::string_view text);

// JSON hooks (lib/std/json).
/// The zero time as null, any other as its RFC3339() text.
void JsonEncode(stdx::json::Writer& w, const Time& t);
/// null gives the zero time; a string is read with ParseTime; anything else is a type error.
Result<void> JsonDecode(const stdx::json::Value& node, Time& t);

}  // namespace nerova::platform::k8s::meta
