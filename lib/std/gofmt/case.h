#pragma once
// lib/std/gofmt/case.h: lower- and upper-casing as Go's strings and unicode packages do it.
//
//   ToLower("ENABLED")       -> "enabled"
//   ToLower("D\u0130SABLED") -> "disabled"   (U+0130 lower-cases to an ASCII i, as in Go)
//   ToUpper("straße")        -> "STRAßE"     (ß has no one-rune upper case)
//
// Unicode 13.0.0, from tables generated with Go's own unicode.ToLower and unicode.ToUpper.

#include <string>
#include <string_view>

namespace nerova::stdx::gofmt {

/// The lower case of r as unicode.ToLower gives it; r itself when it has none.
char32_t ToLowerRune(char32_t r);

/// s with every rune lower-cased (strings.ToLower); in a text that is not all ASCII, each
/// byte of invalid UTF-8 becomes U+FFFD.
std::string ToLower(std::string_view s);

/// The upper case of r as unicode.ToUpper gives it; r itself when it has none.
char32_t ToUpperRune(char32_t r);

/// s with every rune upper-cased (strings.ToUpper); invalid UTF-8 as for ToLower.
std::string ToUpper(std::string_view s);

}  // namespace nerova::stdx::gofmt
