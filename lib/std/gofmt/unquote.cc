/*
 * Turns Go quoted literals back into the text they stand for. Unquote checks the outer quotes,
 * copies a back-quoted body itself, and otherwise calls UnquoteChar until the body is used up.
 * UnquoteChar takes one character or escape off the front of the view it is given. Its multibyte
 * flag tells Unquote whether to write the value as one raw byte or as UTF-8. A failure gives an
 * empty optional, and text gathered so far is dropped.
 */
#include "lib/std/gofmt/unquote.h"

#include "lib/std/gofmt/quote.h"
#include "lib/std/gofmt/utf8.h"

#include <utility>

namespace nerova::stdx::gofmt {

// On success s starts after the character read. On failure it may already have lost the backslash
// and the letter after it, so a caller must not read on from s.
std::optional<UnquotedChar> UnquoteChar(std::string_view& s, char quote) {
  if (s.empty()) {
    return std::nullopt;
  }
  const char c = s[0];
  // With a back quote as quote this test does not apply, and a back quote is read as an ordinary
  // character.
  if (c == quote && (quote == '\'' || quote == '"')) {
    return std::nullopt;
  }
  // A bad byte decodes to U+FFFD with size 1, so s still moves on, and the flag makes Unquote
  // write that rune as three bytes.
  if (static_cast<unsigned char>(c) >= 0x80) {
    const DecodedRune d = DecodeRune(s);
    s.remove_prefix(d.size);
    return UnquotedChar{d.rune, true};
  }
  if (c != '\\') {
    s.remove_prefix(1);
    return UnquotedChar{static_cast<unsigned char>(c), false};
  }
  if (s.size() <= 1) {
    return std::nullopt;
  }
  const char e = s[1];
  s.remove_prefix(2);
  // Reads exactly n hex digits and moves s only when all are good: "4a" gives 4 * 16 + 10 = 74.
  // Eight digits just fill the 32 bits.
  const auto hex = [&](size_t n) -> std::optional<char32_t> {
    if (s.size() < n) {
      return std::nullopt;
    }
    char32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char h = s[i];
      int d = 0;
      if (h >= '0' && h <= '9') {
        d = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        d = h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        d = h - 'A' + 10;
      } else {
        return std::nullopt;
      }
      v = v * 16 + static_cast<char32_t>(d);
    }
    s.remove_prefix(n);
    return v;
  };
  switch (e) {
    case 'a':
      return UnquotedChar{'\a', false};
    case 'b':
      return UnquotedChar{'\b', false};
    case 'f':
      return UnquotedChar{'\f', false};
    case 'n':
      return UnquotedChar{'\n', false};
    case 'r':
      return UnquotedChar{'\r', false};
    case 't':
      return UnquotedChar{'\t', false};
    case 'v':
      return UnquotedChar{'\v', false};
    case 'x': {
      const std::optional<char32_t> v = hex(2);
      if (!v) {
        return std::nullopt;
      }
      return UnquotedChar{*v, false};
    }
    case 'u':
    case 'U': {
      const std::optional<char32_t> v = hex(e == 'u' ? 4 : 8);
      if (!v || !ValidRune(*v)) {
        return std::nullopt;
      }
      return UnquotedChar{*v, true};
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // The first digit is already in e and exactly two more must follow: \101 goes 1, 8, 65,
      // which is 'A'. \400 would be 256, too much for a byte.
      char32_t v = static_cast<char32_t>(e - '0');
      if (s.size() < 2) {
        return std::nullopt;
      }
      for (int i = 0; i < 2; ++i) {
        if (s[i] < '0' || s[i] > '7') {
          return std::nullopt;
        }
        v = v * 8 + static_cast<char32_t>(s[i] - '0');
      }
      if (v > 255) {
        return std::nullopt;
      }
      s.remove_prefix(2);
      return UnquotedChar{v, false};
    }
    case '\\':
      return UnquotedChar{'\\', false};
    case '\'':
    case '"':
      // Only the literal's own quote may be escaped, so \' inside "..." is refused.
      if (e != quote) {
        return std::nullopt;
      }
      return UnquotedChar{static_cast<char32_t>(e), false};
    default:
      return std::nullopt;
  }
}

std::optional<std::string> Unquote(std::string_view quoted) {
  // The length test keeps a lone quote mark from counting as both the opening and the closing one.
  if (quoted.size() < 2 || quoted.front() != quoted.back()) {
    return std::nullopt;
  }
  const char quote = quoted.front();
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) {
      return std::nullopt;
    }
    for (char c : body) {
      if (c != '\r') {
        out += c;
      }
    }
    return out;
  }
  if ((quote != '"' && quote != '\'') || body.find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  while (!body.empty()) {
    const std::optional<UnquotedChar> c = UnquoteChar(body, quote);
    if (!c) {
      return std::nullopt;
    }
    if (c->value < 0x80 || !c->multibyte) {
      out += static_cast<char>(c->value);
    } else {
      AppendRune(out, c->value);
    }
    if (quote == '\'') {
      // A character literal holds exactly one character.
      if (!body.empty()) {
        return std::nullopt;
      }
      return out;
    }
  }
  // Go reads '' as an empty text too.
  return out;
}

}  // namespace nerova::stdx::gofmt
