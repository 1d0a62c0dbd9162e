#pragma once
// lib/std/path/path.h: slash-separated paths as Go's path package handles them.
//
//   Clean("a//b/../c/")      -> "a/c"
//   Base("/a/b/")            -> "b"        Base("") -> "."    Base("//") -> "/"
//   Dir("/a/b")              -> "/a"       Dir("a") -> "."
//   Match("/host/*/ip", key) -> true, false or ErrBadPattern()
//
// Paths are byte strings; a class in a pattern reads the name's UTF-8 runes.

#include "lib/std/errors/errors.h"

#include <string>
#include <string_view>

namespace nerova::stdx::path {

/// The shortest path equal to p: repeated slashes collapse, "." elements go, ".." removes
/// the element before it (at the root it goes); "." for a path that ends up empty.
std::string Clean(std::string_view p);

/// The last element, trailing slashes ignored; "." for "", "/" for a path of slashes.
std::string Base(std::string_view p);

/// Everything but the last element, cleaned; "." when there is no directory part.
std::string Dir(std::string_view p);

/// The error of a malformed pattern: "syntax error in pattern" (one shared error, for Is).
const Error& ErrBadPattern();

/// Whether name matches the whole of pattern: "*" any run of bytes but "/", "?" one rune but
/// "/", "[...]" a class of runes with ranges ("a-z") and "^" for negation, "\" escapes the next
/// byte. A malformed pattern gives ErrBadPattern, though a mismatch found first may hide it.
Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace nerova::stdx::path
