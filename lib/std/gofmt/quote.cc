/*
 * Writes strings and runes as Go literals and tells printable runes and white space apart. The
 * four public quoting functions go through QuoteWith or QuoteRuneWith to AppendQuotedRune, which
 * picks the raw form, a short escape or a hex escape. Loops over a string decode the rune at its
 * front, handle it and drop d.size bytes, so they rely on DecodeRune consuming at least one byte
 * of a non-empty string.
 */
#include "lib/std/gofmt/quote.h"

#include "lib/std/gofmt/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace nerova::stdx::gofmt {
namespace {

struct PrintRange {
  char32_t first;
  char32_t last;
};

// IsPrint searches this by halves, so the ranges must be in ascending order and must not overlap.
constexpr PrintRange kPrintRanges[] = {
#include "lib/std/gofmt/is_print_table.inc"
};

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char kind, uint32_t value, int digits) {
  out += '\\';
  out += kind;
  // Starts at the highest digit, which pads with zeros: 0xE9 with four digits gives 00e9.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

// Appends r (a valid rune whose UTF-8 form is raw) in its quoted form.
void AppendQuotedRune(std::string& out, char32_t r, std::string_view raw, char quote, bool asciiOnly) {
  // Must come before the printable check, which would let both characters through unescaped. Only
  // the surrounding quote counts, so an apostrophe stays bare inside double quotes.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    out += raw;
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexEscape(out, 'x', r, 2);
  } else if (r > 0xFFFF) {
    AppendHexEscape(out, 'U', r, 8);
  } else {
    AppendHexEscape(out, 'u', r, 4);
  }
}

std::string QuoteWith(std::string_view s, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // The size tells a bad byte from a real U+FFFD, which is three bytes long and printable.
    if (d.rune == kRuneError && d.size == 1) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendQuotedRune(out, d.rune, s.substr(0, d.size), '"', asciiOnly);
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

std::string QuoteRuneWith(char32_t r, bool asciiOnly) {
  if (!ValidRune(r)) {
    r = kRuneError;
  }
  std::string raw;
  AppendRune(raw, r);
  std::string out = "'";
  AppendQuotedRune(out, r, raw, '\'', asciiOnly);
  out += '\'';
  return out;
}

}  // namespace

bool IsPrint(char32_t r) {
  // Finds the first range that starts after r; only the one before it can contain r. If there is
  // none before it, r lies below the whole table.
  const auto* it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                                    [](char32_t value, const PrintRange& range) { return value < range.first; });
  if (it == std::begin(kPrintRanges)) {
    return false;
  }
  return r <= std::prev(it)->last;
}

std::string Quote(std::string_view s) { return QuoteWith(s, false); }

std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, true); }

std::string QuoteRune(char32_t r) { return QuoteRuneWith(r, false); }

std::string QuoteRuneToASCII(char32_t r) { return QuoteRuneWith(r, true); }

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) {
      return false;
    }
    if (d.rune == '`' || d.rune == 0xFEFF || d.rune == 0x7F || (d.rune < ' ' && d.rune != '\t')) {
      return false;
    }
    s.remove_prefix(d.size);
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune first = DecodeRune(s);
    if (!IsSpace(first.rune)) {
      break;
    }
    s.remove_prefix(first.size);
  }
  // White space at the end: step back over continuation bytes to the start of the last rune.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // A UTF-8 rune has at most four bytes, so this steps back over three continuation bytes at
    // most.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
      --start;
    }
    const DecodedRune last = DecodeRune(s.substr(start));
    // The decoded rune must end exactly at the end of s. For "x \xe2\x80" the decode at \xe2
    // covers one byte of two, so the truncated rune stays and trimming stops.
    if (start + last.size != s.size() || !IsSpace(last.rune)) {
      break;
    }
    s.remove_suffix(last.size);
  }
  return s;
}

}  // namespace nerova::stdx::gofmt
