#pragma once
// platform/gob/time.h: a wall-clock instant with its zone offset, carried the way Go's
// time.Time travels in a gob stream (its binary marshalling).
//
//   auto t = gob::Time::Unix(1700000000, 5).WithOffset(3600);
//   NEROVA_TRY(std::string bytes, t.MarshalBinary());

#include "lib/std/errors/errors.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::platform::gob {

/// An instant to the nanosecond, from year 1 on, with either UTC or a fixed offset from it.
/// Time{} is Go's zero time (January 1, year 1, 00:00:00 UTC), which a record field leaves out.
class Time {
 public:
  Time() = default;

  /// The instant seconds and nanoseconds after the Unix epoch, in UTC; nanoseconds outside
  /// [0, 1e9) carry into the seconds. Saturates at the end of the representable range.
  static Time Unix(int64_t seconds, int64_t nanoseconds);
  /// The instant of a system-clock time point, in UTC.
  static Time FromSystemClock(std::chrono::system_clock::time_point point);

  /// The same instant shown at a fixed offset east of UTC (not UTC itself, even for 0).
  Time WithOffset(int32_t offsetSeconds) const;
  /// The same instant in UTC.
  Time Utc() const;

  /// Seconds since the Unix epoch (saturating for instants a received time may name).
  int64_t UnixSeconds() const;
  /// Nanoseconds within the second, [0, 1e9).
  int32_t Nanosecond() const { return nanos_; }
  bool IsUtc() const { return utc_; }
  /// The zone offset east of UTC in seconds (0 for UTC).
  int32_t OffsetSeconds() const { return utc_ ? 0 : offset_; }
  /// Whether this is Time{}: the zero instant in UTC.
  bool IsZero() const { return seconds_ == 0 && nanos_ == 0 && utc_; }
  /// The instant as a system-clock time point (saturating far outside its range).
  std::chrono::system_clock::time_point ToSystemClock() const;

  /// Go's Time.MarshalBinary: version 1 (offset in whole minutes) or 2 (with seconds), the
  /// seconds since year 1, the nanoseconds, and the offset in minutes (-1 for UTC). An offset
  /// that the form cannot carry (beyond int16 minutes, or exactly -1 minute) is an error.
  Result<std::string> MarshalBinary() const;
  /// Go's Time.UnmarshalBinary of those bytes.
  static Result<Time> UnmarshalBinary(std::string_view data);

  bool operator==(const Time&) const = default;

 private:
  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;
  bool utc_ = true;
  int32_t offset_ = 0;   // seconds east of UTC when !utc_
};

}  // namespace nerova::platform::gob
