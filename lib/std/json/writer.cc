#include "lib/std/json/writer.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "lib/std/json/error.h"

namespace nerova::stdx::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are inside a string: printable ASCII other than the escaped ones.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[c] = true;
  }
  for (char c : {'"', '\\', '<', '>', '&'}) {
    plain[static_cast<unsigned char>(c)] = false;
  }
  return plain;
}();

bool Continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence starting at s[i] (whose byte is >= 0x80), or 0
// when it is not one: a stray continuation byte, an overlong form, a surrogate, a value above
// U+10FFFF or a truncated sequence.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  const size_t left = s.size() - i;
  if (c >= 0xc2 && c <= 0xdf) {
    return left >= 2 && Continuation(at(i + 1)) ? 2 : 0;
  }
  if (c >= 0xe0 && c <= 0xef) {
    if (left < 3) {
      return 0;
    }
    const unsigned char c1 = at(i + 1);
    const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    return c1 >= lo && c1 <= hi && Continuation(at(i + 2)) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (left < 4) {
      return 0;
    }
    const unsigned char c1 = at(i + 1);
    const unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    return c1 >= lo && c1 <= hi && Continuation(at(i + 2)) && Continuation(at(i + 3)) ? 4 : 0;
  }
  return 0;
}

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(escape, 6);
      return;
    }
  }
}

// Writes the digits and exponent of to_chars' shortest scientific form in plain decimal
// notation, as Go's 'f' format with the shortest precision does.
void AppendFixed(std::string& out, std::string_view scientific) {
  size_t i = 0;
  if (scientific[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(i, e - i);
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0), scientific.data() + scientific.size(),
                  exponent);
  char digits[32];
  size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') {
      digits[count++] = c;
    }
  }
  if (exponent < 0) {
    out.append("0.", 2);
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, count);
    return;
  }
  const size_t integerDigits = static_cast<size_t>(exponent) + 1;
  if (count <= integerDigits) {
    out.append(digits, count);
    out.append(integerDigits - count, '0');
    return;
  }
  out.append(digits, integerDigits);
  out.push_back('.');
  out.append(digits + integerDigits, count - integerDigits);
}

// Compaction of text already known to be valid JSON: drops blanks outside strings and applies
// Go's HTML escaping inside them.
void AppendCompact(std::string& out, std::string_view text) {
  bool inString = false;
  size_t start = 0;
  const auto flush = [&](size_t end) { out.append(text.data() + start, end - start); };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        inString = false;
      } else if (c == '<' || c == '>' || c == '&') {
        flush(i);
        AppendEscape(out, c);
        start = i + 1;
      } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) | 1) == 0xa9) {
        flush(i);
        out.append(static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029", 6);
        i += 2;
        start = i + 1;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush(i);
      start = i + 1;
    }
  }
  flush(text.size());
}

}  // namespace

void Writer::Int(int64_t value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, static_cast<size_t>(end - buf));
}

void Writer::Uint(uint64_t value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, static_cast<size_t>(end - buf));
}

void Writer::Double(double value) {
  if (!internal::AppendFloat(out_, value, false)) {
    Fail(internal::UnsupportedFloat(value));
  }
}

void Writer::Float(float value) {
  if (!internal::AppendFloat(out_, value, true)) {
    Fail(internal::UnsupportedFloat(value));
  }
}

void Writer::String(std::string_view text) { internal::AppendQuoted(out_, text); }

void Writer::Fail(Error error) {
  if (!error_) {
    error_ = std::move(error);
  }
}

namespace internal {

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  const auto flush = [&] { out.append(text.data() + start, i - start); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kPlainByte[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      AppendEscape(out, c);
      start = ++i;
      continue;
    }
    const size_t length = Utf8Length(text, i);
    if (length == 0) {
      flush();
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; Go escapes them.
    if (length == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) | 1) == 0xa9) {
      flush();
      out.append(static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029", 6);
      i += 3;
      start = i;
      continue;
    }
    i += length;
  }
  flush();
  out.push_back('"');
}

bool AppendFloat(std::string& out, double value, bool float32) {
  if (!std::isfinite(value)) {
    return false;
  }
  char buf[64];
  std::to_chars_result done;
  bool exponentForm = false;
  if (float32) {
    const float f = static_cast<float>(value);
    const float magnitude = std::fabs(f);
    exponentForm = magnitude != 0 && (magnitude < 1e-6f || magnitude >= 1e21f);
    done = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    const double magnitude = std::fabs(value);
    exponentForm = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    done = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  }
  const std::string_view scientific(buf, static_cast<size_t>(done.ptr - buf));
  if (!exponentForm) {
    AppendFixed(out, scientific);
    return true;
  }
  // to_chars writes at least two exponent digits ("1e-07"); Go trims "e-0X" to "e-X".
  const size_t n = scientific.size();
  if (n >= 4 && scientific[n - 4] == 'e' && scientific[n - 3] == '-' && scientific[n - 2] == '0') {
    out.append(scientific.data(), n - 2);
    out.push_back(scientific[n - 1]);
    return true;
  }
  out.append(scientific);
  return true;
}

Error UnsupportedFloat(double value) {
  if (std::isnan(value)) {
    return Error::Make<UnsupportedValueError>("NaN");
  }
  return Error::Make<UnsupportedValueError>(value > 0 ? "+Inf" : "-Inf");
}

bool AppendRawJson(std::string& out, std::string_view raw) {
  // nlohmann skips a leading byte order mark and stops at a NUL byte as if the text ended
  // there; either would then be copied into the output.
  if (raw.starts_with("\xEF\xBB\xBF") || raw.find('\0') != std::string_view::npos || !nlohmann::json::accept(raw)) {
    return false;
  }
  AppendCompact(out, raw);
  return true;
}

Error InvalidRawJson() {
  return Error::New("json: error calling MarshalJSON for type json.RawMessage: the raw value is not valid JSON");
}

}  // namespace internal
}  // namespace nerova::stdx::json
