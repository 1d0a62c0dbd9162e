#pragma once
// lib/std/gofmt/utf8.h: UTF-8 as Go's unicode/utf8 package reads and writes it.
//
//   DecodeRune("é!")      -> {U+00E9, 2}
//   DecodeRune("\xff!")   -> {kRuneError, 1}   (an invalid byte reads as one U+FFFD)
//   RuneCount("a\xffé")   -> 3
//   ValidString("a\xff")  -> false
//
// Texts are byte strings and may hold anything: nothing here fails or throws.

#include "lib/std/gofmt/quote.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace nerova::stdx::gofmt {

/// U+FFFD, which DecodeRune gives for a byte that does not start a valid encoding.
inline constexpr char32_t kRuneError = 0xFFFD;

/// Whether r is a Unicode scalar value: at most U+10FFFF and no surrogate (utf8.ValidRune).
inline constexpr bool ValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

/// DecodeRune and AppendRune, the decoding and encoding of one rune, are declared in quote.h,
/// included here.

/// Whether d is what DecodeRune gives for an invalid byte (or an empty text): U+FFFD of size
/// 1 or 0, whereas a valid encoding of U+FFFD takes 3 bytes.
inline bool IsInvalid(DecodedRune d) { return d.rune == kRuneError && d.size <= 1; }

/// The number of runes in s, each invalid byte counting as one (utf8.RuneCountInString).
size_t RuneCount(std::string_view s);

/// Whether s is wholly valid UTF-8 (utf8.ValidString).
bool ValidString(std::string_view s);

}  // namespace nerova::stdx::gofmt
