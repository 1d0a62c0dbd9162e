#pragma once
// lib/std/gofmt/gotime.h: the text Go's time.Time.String() writes for a local time, and its
// parse back.
//
//   FormatTimeString(t)  -> "2024-03-01 07:30:05.25 -0500 EST"   (in the host's zone, as TZ sets it)
//   ParseTimeString("2024-03-01 07:30:05.25 -0500 EST")  -> the same instant
//
// The layout is "2006-01-02 15:04:05.999999999 -0700 MST": the fraction of a second trimmed
// of trailing zeros (no point when it is zero), the offset as a sign and four digits, then the
// zone's abbreviation. No monotonic-clock suffix is written.

#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/rfc3339.h"

#include <string>
#include <string_view>

namespace nerova::stdx::gofmt {

/// t in the host's zone in the layout above.
std::string FormatTimeString(TimeNs t);

/// The instant a text of that layout names. The offset decides the instant; the abbreviation
/// must have the form Go accepts (three to five capital letters, the last of four or five a
/// "T" (or "WITA"), "ChST", "MeST", "GMT" with an optional offset, or a sign and hours such as
/// "+03"). Errors name the input.
Result<TimeNs> ParseTimeString(std::string_view text);

}  // namespace nerova::stdx::gofmt
