#pragma once
// lib/std/gofmt/quote.h: Go's quoted-string forms.
//
//   Quote("tab\there\xff")   -> "\"tab\\there\\xff\""
//   QuoteToASCII("é")        -> "\"\\u00e9\""
//   QuoteRune(U'😀')         -> "'😀'"
//
// Strings are byte strings: invalid UTF-8 is escaped byte by byte as \xNN, never replaced.
// "Printable" is Go's (letters, marks, numbers, punctuation, symbols and the ASCII space,
// Unicode 13.0.0), from a table generated with Go's own strconv.IsPrint.

#include <string>
#include <string_view>

namespace nerova::stdx::gofmt {

/// Whether r is printable by Go's definition (unicode.IsPrint / strconv.IsPrint).
bool IsPrint(char32_t r);

/// s in double quotes as strconv.Quote writes it: \a \b \f \n \r \t \v \\ \", \xNN for
/// control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable runes.
std::string Quote(std::string_view s);
/// Quote, but every non-ASCII rune is escaped as well (strconv.QuoteToASCII).
std::string QuoteToASCII(std::string_view s);
/// r in single quotes as strconv.QuoteRune writes it; a rune that is not a valid Unicode
/// scalar value is written as U+FFFD.
std::string QuoteRune(char32_t r);
/// QuoteRune, but a non-ASCII rune is escaped (strconv.QuoteRuneToASCII).
std::string QuoteRuneToASCII(char32_t r);
/// Whether s can be written unchanged between back quotes on one line: valid UTF-8 with no
/// back quote, no U+FEFF and no control character other than tab (strconv.CanBackquote).
bool CanBackquote(std::string_view s);

/// Decodes the UTF-8 rune at the start of s as Go does: {U+FFFD, 1} for an invalid or
/// truncated encoding (overlong forms and surrogates included), {U+FFFD, 0} for empty s.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);
/// Appends the UTF-8 encoding of r; invalid scalar values are written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

/// Whether r is white space as Go's unicode.IsSpace says: the ASCII blanks, U+0085, U+00A0
/// and the other Unicode White_Space characters.
bool IsSpace(char32_t r);
/// s without its leading and trailing white space (Go's strings.TrimSpace); an invalid byte
/// is not white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace nerova::stdx::gofmt
