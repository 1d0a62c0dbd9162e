#pragma once
// lib/std/gofmt/excerpt.h: outside input shown in error texts and log lines, bounded.
//
//   QuoteExcerpt("a == 'x")        -> "\"a == 'x\""
//   QuoteExcerpt(tenMegabytes)     -> "\"aaa...aaa\"... (10485760 bytes)"  (128 bytes quoted)
//   Excerpt(tenMegabyteLabel)      -> "aaa...aaa... (10485760 bytes)"
//
// A message that echoes what it was given must not grow with it: a 10 MB selector would
// otherwise make a 10 MB error, copied into every log line and status that carries it. Both
// forms show at most kExcerptBytes bytes of the input's start, cut at a rune boundary, are
// always valid UTF-8, and say when they cut and how long the input was.

#include <cstddef>
#include <string>
#include <string_view>

namespace nerova::stdx::gofmt {

/// The most bytes of an input that QuoteExcerpt and Excerpt show.
inline constexpr size_t kExcerptBytes = 128;

/// s as Quote writes it (double quotes, escapes, \xNN for invalid bytes). A longer s than
/// kExcerptBytes is cut to the runes that fit in them, and the closing quote is followed
/// by "... (N bytes)" with s's full length.
std::string QuoteExcerpt(std::string_view s);

/// s as it stands, for messages whose wording shows input unquoted; every run of invalid
/// UTF-8 bytes becomes one U+FFFD. Cut as QuoteExcerpt cuts, ending in "... (N bytes)".
std::string Excerpt(std::string_view s);

}  // namespace nerova::stdx::gofmt
