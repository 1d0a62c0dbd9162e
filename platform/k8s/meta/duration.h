#pragma once
// platform/k8s/meta/duration.h: a span of time written as Go's duration text.
//
//   json::Encode(Duration{90s})          -> "\"1m30s\""
//   json::Decode<Duration>("\"1.5h\"")   -> Duration{90min}
//
// Reading follows Go's ParseDuration ("300ms", "-1.5h", "2h45m", "0"); null leaves the value
// as it was.

#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/writer.h"

#include <chrono>
#include <compare>

namespace nerova::platform::k8s::meta {

/// A duration in nanoseconds. Held by value it is always written, "0s" when zero.
struct Duration {
  std::chrono::nanoseconds duration{};

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// JSON hooks (lib/std/json).
/// Go's duration text as a JSON string ("1m30s", "0s", "1.5µs").
void JsonEncode(stdx::json::Writer& w, const Duration& d);
/// A string read with Go's ParseDuration rules (its error otherwise); null changes nothing.
Result<void> JsonDecode(const stdx::json::Value& node, Duration& d);

}  // namespace nerova::platform::k8s::meta
