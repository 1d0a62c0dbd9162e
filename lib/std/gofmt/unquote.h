#pragma once
// lib/std/gofmt/unquote.h: Go's quoted literals read back (strconv.Unquote, strconv.UnquoteChar).
//
//   Unquote("\"a\\tb\"")  -> "a\tb"
//   Unquote("`a\\tb`")    -> "a\\tb"
//   Unquote("'é'")         -> "é"
//   Unquote("\"\\q\"")    -> nothing (no such escape)
//
// Literals come from outside input (templates, configuration): nothing here fails or throws.

#include <optional>
#include <string>
#include <string_view>

namespace nerova::stdx::gofmt {

/// One character at the start of s, a literal's body quoted with quote ('"', '\'' or '`'), as
/// Go's strconv.UnquoteChar reads it; s is left after the character. value is a byte when
/// multibyte is false and value > 0x7F (a \x or octal escape, or a raw byte written as such),
/// a rune otherwise (an invalid UTF-8 byte reads as U+FFFD). Nothing for a malformed escape or
/// an unescaped quote of the same kind.
struct UnquotedChar {
  char32_t value;
  bool multibyte;
};
std::optional<UnquotedChar> UnquoteChar(std::string_view& s, char quote);

/// The text of a Go string or character literal, as strconv.Unquote reads it: "..." with
/// escapes and no line break, `...` with carriage returns dropped and no back quote inside,
/// and '...' holding exactly one character. Nothing for anything else.
std::optional<std::string> Unquote(std::string_view quoted);

}  // namespace nerova::stdx::gofmt
