#pragma once
// lib/std/gofmt/duration.h: durations in Go's text form (time.Duration).
//
//   FormatDuration(90s)              -> "1m30s"
//   FormatDuration(1500us)           -> "1.5ms"
//   ParseDuration("1h2m3.5s")        -> 3723500ms
//   ParseDuration("1")               -> error: time: missing unit in duration "1"

#include <chrono>
#include <string>
#include <string_view>

#include "lib/std/errors/errors.h"

namespace nerova::stdx::gofmt {

/// time.Duration.String: "72h3m0.5s" with leading zero units left out, a smaller unit
/// (ms, µs with U+00B5, ns) below one second, "0s" for zero.
std::string FormatDuration(std::chrono::nanoseconds d);

/// time.ParseDuration: an optional sign, then one or more groups of a decimal number
/// (optionally with a fraction) and a unit: ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h.
/// "0" alone is zero. Empty text, a missing or unknown unit and a value past the int64
/// nanosecond range are errors with Go's texts.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace nerova::stdx::gofmt
