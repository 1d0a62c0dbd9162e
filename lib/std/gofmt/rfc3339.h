#pragma once
// lib/std/gofmt/rfc3339.h: RFC 3339 times as Go's time package writes and reads them.
//
//   FormatRFC3339(t)      -> "2024-03-01T12:30:05Z"            (time.RFC3339, whole seconds)
//   FormatRFC3339Nano(t)  -> "2024-03-01T12:30:05.25Z"         (time.RFC3339Nano)
//   ParseRFC3339("2024-03-01T14:30:05.25+02:00")  -> the same instant as above
//   FormatRFC3339Local(t) -> "2024-03-01T07:30:05-05:00"       (time.RFC3339 of a local time)
//   LocalZone(t)          -> {-5 h, "EST"}                     the host's zone at t
//
// Times are written in UTC, or in the host's zone (as TZ sets it, the system's when unset)
// for the local forms. g++ 12 has no chrono time zones: the local zone comes from the C
// library (localtime_r), offsets are plain arithmetic on the civil date.

#include <chrono>
#include <string>
#include <string_view>

#include "lib/std/errors/errors.h"

namespace nerova::stdx::gofmt {

using TimeNs = std::chrono::sys_time<std::chrono::nanoseconds>;

/// "2006-01-02T15:04:05Z": UTC, the fraction of a second dropped (time.RFC3339).
std::string FormatRFC3339(TimeNs t);
/// "2006-01-02T15:04:05.999999999Z": UTC with the fraction, trailing zeros trimmed and no
/// point when it is zero (time.RFC3339Nano).
std::string FormatRFC3339Nano(TimeNs t);

/// The host's time zone at t: its offset east of UTC and its abbreviation ("EST", "CEST";
/// "UTC" for TZ=UTC).
struct Zone {
  std::chrono::seconds offset{0};
  std::string abbreviation{};
};
Zone LocalZone(TimeNs t);

/// "2006-01-02T15:04:05-07:00": the civil time in the host's zone at t with its offset, "Z"
/// when the offset is zero, the fraction of a second dropped (Go's time.RFC3339 of a local
/// time).
std::string FormatRFC3339Local(TimeNs t);

/// "YYYY-MM-DDThh:mm:ss" with an optional fraction of any length ('.' and digits; digits
/// past nanoseconds are dropped) and "Z" or an offset "+hh:mm"/"-hh:mm", as an instant in
/// UTC. Dates and times are range-checked (no leap second); an instant outside the range
/// of TimeNs (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z) is an
/// error. Errors name the input.
Result<TimeNs> ParseRFC3339(std::string_view text);

}  // namespace nerova::stdx::gofmt
