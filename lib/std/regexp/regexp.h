#pragma once
// lib/std/regexp/regexp.h: regular expressions in RE2 syntax, compiled once and shared.
//
//   Regexp        a compiled pattern, shared read-only; it keeps its source text
//   Compile       the pattern of a text, or why it does not compile
//   MustCompile   for constant patterns: a failure is a Panic
//   Matches       whether the pattern matches anywhere in a text
//   QuoteMeta     a text with every metacharacter escaped, as Go's regexp.QuoteMeta writes it
//
//   NEROVA_TRY(Regexp re, Compile("^veth.*"));
//   Matches(re, "veth12");                  // true
//   Source(re);                             // "^veth.*"
//   QuoteMeta("a.b");                       // "a\\.b"
//
// The syntax is RE2's with its default options: UTF-8 text, leftmost-first matching, Perl
// classes (\d, \w, \s), non-capturing groups, no back-references; "." does not match a line
// break and "$" matches only at the end of the text. As in Go, \C (any byte) is refused, and
// a byte of text that is not valid UTF-8 reads as U+FFFD, so "." matches it. Compiling never
// writes to standard error.
// A Regexp may be used from any number of threads at once.

#include "lib/std/errors/errors.h"

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}  // namespace re2

namespace nerova::stdx::regexp {

/// A compiled pattern; never null when it comes from Compile or MustCompile.
using Regexp = std::shared_ptr<const re2::RE2>;

/// The compiled pattern, or "error parsing regexp: <reason>: `<pattern>`" (the reason as RE2
/// words it).
Result<Regexp> Compile(std::string_view pattern);
/// For constant patterns only: a pattern that does not compile is a Panic.
Regexp MustCompile(std::string_view pattern);

/// Whether re finds a match anywhere in text (anchors in the pattern decide the rest); each
/// byte that is not part of valid UTF-8 reads as U+FFFD.
bool Matches(const re2::RE2& re, std::string_view text);
inline bool Matches(const Regexp& re, std::string_view text) { return Matches(*re, text); }

/// The text the pattern was compiled from.
const std::string& Source(const re2::RE2& re);
inline const std::string& Source(const Regexp& re) { return Source(*re); }

/// text with a backslash before each of \.+*?()|[]{}^$, so that the result matches exactly
/// text; every other byte (UTF-8 and invalid bytes included) is kept as it is.
std::string QuoteMeta(std::string_view text);

}  // namespace nerova::stdx::regexp
