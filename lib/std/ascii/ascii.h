#pragma once
// lib/std/ascii/ascii.h: absl's ASCII case and blank functions for std::string_view.
//
//   EqualsIgnoreCase("Content-Type", "content-type")  -> true
//   ToLower("ABC-é")                                  -> "abc-é"  (bytes past 0x7F unchanged)
//   StripWhitespace(" \t a b \r\n")                   -> "a b"
//
// The system's absl is built with its own string_view, which std::string_view does not convert
// to; these forward to absl's functions so that every folder folds case and trims blanks one
// way, by ASCII alone and never by the locale. For characters, call absl::ascii_isdigit,
// absl::ascii_tolower and their kin from <absl/strings/ascii.h> directly. Where Go's Unicode
// rules matter, use stdx::gofmt (ToLower, TrimSpace) instead.

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <absl/strings/string_view.h>

#include <string>
#include <string_view>

namespace nerova::stdx::ascii {

/// The absl view of the same bytes.
inline absl::string_view ToAbsl(std::string_view s) { return {s.data(), s.size()}; }

/// Whether a and b are equal with ASCII letters compared without regard to case.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(ToAbsl(a), ToAbsl(b));
}
/// Whether s starts with prefix, ASCII letters compared without regard to case.
inline bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return absl::StartsWithIgnoreCase(ToAbsl(s), ToAbsl(prefix));
}
/// s with ASCII upper-case letters made lower case; other bytes unchanged.
inline std::string ToLower(std::string_view s) { return absl::AsciiStrToLower(ToAbsl(s)); }
/// s with ASCII lower-case letters made upper case; other bytes unchanged.
inline std::string ToUpper(std::string_view s) { return absl::AsciiStrToUpper(ToAbsl(s)); }
/// s without its leading and trailing ASCII blanks (space, \t, \n, \v, \f, \r).
inline std::string_view StripWhitespace(std::string_view s) {
  const absl::string_view stripped = absl::StripAsciiWhitespace(ToAbsl(s));
  return {stripped.data(), stripped.size()};
}

}  // namespace nerova::stdx::ascii
