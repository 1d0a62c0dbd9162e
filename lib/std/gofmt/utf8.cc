/*
 * Decodes and encodes UTF-8 one rune at a time. RuneCount and ValidString walk a text by the size
 * DecodeRune returns, which is at least 1 for a text that is not empty, so their loops end.
 */
#include "lib/std/gofmt/utf8.h"

namespace nerova::stdx::gofmt {
// The first byte sets the length, and each later byte adds six bits: C3 A9 gives 3, then 3 * 64 +
// 0x29 = 0xE9. A failure has size 1 however many bytes looked right, so decoding resumes at the
// very next byte.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) {
    return {kRuneError, 0};
  }
  // char may be signed, and then bytes from 0x80 up would compare as negative.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  size_t size = 0;
  char32_t r = 0;
  // The bounds of the second byte exclude overlong forms, surrogates and runes past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to the error branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) {
      low = 0xA0;
    } else if (b0 == 0xED) {
      // ED A0 would begin U+D800, the first surrogate.
      high = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) {
      low = 0x90;
    } else if (b0 == 0xF4) {
      high = 0x8F;
    }
  } else {
    return {kRuneError, 1};
  }
  // The length test must come first, as byte(1) may lie past the end.
  if (s.size() < size || byte(1) < low || byte(1) > high) {
    return {kRuneError, 1};
  }
  r = (r << 6) | (byte(1) & 0x3F);
  for (size_t i = 2; i < size; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return {kRuneError, 1};
    }
    r = (r << 6) | (byte(i) & 0x3F);
  }
  return {r, size};
}

// Replacing a bad rune first keeps the last branch within four bytes. U+20AC becomes E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) {
    r = kRuneError;
  }
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++count;
  }
  return count;
}

bool ValidString(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // A properly encoded U+FFFD has size 3 and passes as valid.
    if (IsInvalid(d)) {
      return false;
    }
    s.remove_prefix(d.size);
  }
  return true;
}

}  // namespace nerova::stdx::gofmt
