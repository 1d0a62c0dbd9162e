#pragma once
// lib/std/gofmt/excerpt.h: outside input shown in error texts and log lines, bounded.
//
//   QuoteExcerpt("a == 'x")        -> "\"a == 'x\""
//   QuoteExcerpt(tenMegabytes)     -> "\"aaa...aaa\"... (10485760 bytes)"  (128 bytes quoted)
//   Excerpt(tenMegabyteLabel)      -> "aaa...aaa... (10485760 bytes)"
//   log::Warnf("bad path %s", ExcerptOf{path})   (formatted only when written)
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

/// The part of s the excerpts show: all of s when it fits in kExcerptBytes, else the runes
/// of its start that fit (an invalid byte counts as one). For a message that quotes input
/// its own way: Quoted(ExcerptHead(s)) + ExcerptMark(s).
std::string_view ExcerptHead(std::string_view s);
/// What follows an excerpt of s: "... (N bytes)" when ExcerptHead cuts s, else nothing.
std::string ExcerptMark(std::string_view s);

/// s as it stands, for messages whose wording shows input unquoted; every run of invalid
/// UTF-8 bytes becomes one U+FFFD. Cut as QuoteExcerpt cuts, ending in "... (N bytes)".
std::string Excerpt(std::string_view s);

class Printer;

/// An operand of Sprintf, Errorf or a log call that prints text cut as above, and only
/// when the line is written (a debug line that is off costs nothing): %v and %s print
/// Excerpt(text), %q QuoteExcerpt(text). The text must outlive the call.
///
///   log::Debugf("Get Block key from %s", gofmt::ExcerptOf{path});
struct ExcerptOf {
  std::string_view text;
};
void FormatGo(Printer& p, const ExcerptOf& excerpt);

}  // namespace nerova::stdx::gofmt
