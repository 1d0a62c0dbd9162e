#include "lib/std/gofmt/strconv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "lib/std/gofmt/excerpt.h"

namespace nerova::stdx::gofmt {
namespace {

Error NumFailure(std::string_view func, std::string_view num, NumErrorKind kind, int argument = 0) {
  return Error::Make<NumError>(std::string(func), std::string(num), kind, argument);
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'z') {
    return lower - 'a' + 10;
  }
  return 99;
}

// Whether the underscores of a base-0 literal (sign already removed) sit only between
// digits, or between the base prefix and a digit, as Go's integer literals allow.
bool UnderscoresOK(std::string_view s) {
  // Whether the previous character was a digit (or a prefix, which counts as one), so that
  // an underscore may follow it.
  bool afterDigit = false;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0') {
    const char lower = static_cast<char>(s[1] | 0x20);
    if (lower == 'x' || lower == 'o' || lower == 'b') {
      afterDigit = true;
      i = 2;
    }
  }
  bool afterUnderscore = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!afterDigit) {
        return false;
      }
      afterDigit = false;
      afterUnderscore = true;
      continue;
    }
    afterDigit = true;
    afterUnderscore = false;
  }
  return !afterUnderscore;
}

// The magnitude of digits (no sign) in base, or a syntax or range failure under func's name.
// original is the caller's whole input, for the error.
Result<uint64_t> ParseMagnitude(std::string_view func, std::string_view original, std::string_view digits, int base,
                                uint64_t limit) {
  if (digits.empty()) {
    return NumFailure(func, original, NumErrorKind::kSyntax);
  }
  const std::string_view literal = digits;
  const bool baseFromPrefix = base == 0;
  if (baseFromPrefix) {
    base = 10;
    if (digits[0] == '0') {
      const char lower = digits.size() >= 2 ? static_cast<char>(digits[1] | 0x20) : '\0';
      if (lower == 'x' || lower == 'o' || lower == 'b') {
        base = lower == 'x' ? 16 : lower == 'o' ? 8 : 2;
        digits.remove_prefix(2);
        if (digits.empty()) {
          return NumFailure(func, original, NumErrorKind::kSyntax);
        }
      } else {
        // A bare leading 0 is octal, and is itself a digit ("0" alone is zero).
        base = 8;
      }
    }
  }
  const uint64_t ubase = static_cast<uint64_t>(base);
  uint64_t value = 0;
  bool underscores = false;
  for (const char c : digits) {
    if (c == '_' && baseFromPrefix) {
      underscores = true;
      continue;
    }
    const int digit = DigitValue(c);
    if (digit >= base) {
      return NumFailure(func, original, NumErrorKind::kSyntax);
    }
    // In two steps, as a digit may exceed the limit of a small bit size.
    if (value > limit / ubase) {
      return NumFailure(func, original, NumErrorKind::kRange);
    }
    value *= ubase;
    if (static_cast<uint64_t>(digit) > limit - value) {
      return NumFailure(func, original, NumErrorKind::kRange);
    }
    value += static_cast<uint64_t>(digit);
  }
  if (underscores && !UnderscoresOK(literal)) {
    return NumFailure(func, original, NumErrorKind::kSyntax);
  }
  return value;
}

uint64_t UnsignedLimit(int bitSize) {
  return bitSize == 0 || bitSize == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bitSize) - 1;
}

Result<void> CheckBaseAndBits(std::string_view func, std::string_view s, int base, int bitSize) {
  if (base != 0 && (base < 2 || base > 36)) {
    return NumFailure(func, s, NumErrorKind::kBase, base);
  }
  if (bitSize < 0 || bitSize > 64) {
    return NumFailure(func, s, NumErrorKind::kBitSize, bitSize);
  }
  return Ok();
}

bool IsHexDigit(char c) { return DigitValue(c) < 16; }
bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the longest common prefix of s and word (lower-case), ignoring ASCII case.
size_t CommonPrefixIgnoringCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && static_cast<char>(s[n] | 0x20) == word[n]) {
    ++n;
  }
  return n;
}

// The infinities and not-a-number: "inf" or "infinity" with an optional sign, "nan" without.
std::optional<double> SpecialFloat(std::string_view s) {
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  } else if (rest.size() == 3 && CommonPrefixIgnoringCase(rest, "nan") == 3) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const size_t n = CommonPrefixIgnoringCase(rest, "infinity");
  if (n == rest.size() && (n == 3 || n == 8)) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// A float literal checked for syntax, with its sign and base prefix removed and its
// underscores dropped, ready for std::from_chars.
struct FloatLiteral {
  bool negative = false;
  bool hex = false;
  std::string body;  // mantissa digits, '.', then the exponent letter, sign and digits
  // Roughly the power of the base's leading digit (of 2 for hex, 10 for decimal), saturated;
  // enough to tell overflow from underflow, which lie hundreds of powers apart.
  int64_t magnitude = 0;
};

int64_t SaturatingExponent(std::string_view digits, bool negative) {
  int64_t value = 0;
  for (const char c : digits) {
    if (c == '_') {
      continue;
    }
    value = std::min<int64_t>(value * 10 + (c - '0'), int64_t{1} << 40);
  }
  return negative ? -value : value;
}

std::optional<FloatLiteral> ReadFloatLiteral(std::string_view s) {
  FloatLiteral out;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    out.negative = s[i] == '-';
    ++i;
  }
  if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] | 0x20) == 'x') {
    out.hex = true;
    i += 2;
  }
  const auto isDigit = out.hex ? IsHexDigit : IsDecimalDigit;
  // Whether the last character was a digit (the prefix counts as one) or an underscore.
  bool afterDigit = out.hex;
  bool afterUnderscore = false;
  const auto underscore = [&]() {
    if (!afterDigit) {
      return false;
    }
    afterDigit = false;
    afterUnderscore = true;
    return true;
  };
  const auto other = [&](char c) {
    if (afterUnderscore) {
      return false;
    }
    afterDigit = false;
    out.body += c;
    return true;
  };
  const auto digit = [&](char c) {
    afterDigit = true;
    afterUnderscore = false;
    out.body += c;
  };
  // Mantissa: digits with at most one point.
  bool sawPoint = false;
  bool sawDigit = false;
  bool sawNonZero = false;
  int64_t intDigits = 0;    // digits before the point, from the first non-zero one
  int64_t leadingZeros = 0;  // zeros right after the point before the first non-zero digit
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (!underscore()) {
        return std::nullopt;
      }
    } else if (c == '.' && !sawPoint) {
      sawPoint = true;
      if (!other(c)) {
        return std::nullopt;
      }
    } else if (isDigit(c)) {
      sawDigit = true;
      if (c != '0') {
        sawNonZero = true;
      }
      if (!sawPoint && sawNonZero) {
        ++intDigits;
      } else if (sawPoint && !sawNonZero) {
        ++leadingZeros;
      }
      digit(c);
    } else {
      break;
    }
  }
  if (!sawDigit) {
    return std::nullopt;
  }
  // Exponent: mandatory 'p' for hex, optional 'e' for decimal.
  int64_t exponent = 0;
  if (i < s.size() && (s[i] | 0x20) == (out.hex ? 'p' : 'e')) {
    if (!other(s[i])) {
      return std::nullopt;
    }
    ++i;
    bool negativeExponent = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      negativeExponent = s[i] == '-';
      if (!other(s[i])) {
        return std::nullopt;
      }
      ++i;
    }
    const size_t start = i;
    bool sawExponentDigit = false;
    for (; i < s.size(); ++i) {
      if (s[i] == '_') {
        if (!underscore()) {
          return std::nullopt;
        }
      } else if (IsDecimalDigit(s[i])) {
        sawExponentDigit = true;
        digit(s[i]);
      } else {
        break;
      }
    }
    if (!sawExponentDigit) {
      return std::nullopt;
    }
    exponent = SaturatingExponent(s.substr(start, i - start), negativeExponent);
  } else if (out.hex) {
    return std::nullopt;
  }
  if (i != s.size() || afterUnderscore) {
    return std::nullopt;
  }
  const int64_t digitBits = out.hex ? 4 : 1;
  out.magnitude = (sawNonZero ? (intDigits > 0 ? intDigits - 1 : -leadingZeros - 1) : 0) * digitBits + exponent;
  return out;
}

// The digits and exponent of x's shortest round-trip form, e.g. {"15", -5} for 1.5e-05.
struct ShortestDigits {
  std::string digits;
  int exponent = 0;
};

template <class F>
ShortestDigits Shortest(F x) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold any float or double
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e = text.find('e');
  ShortestDigits out;
  for (const char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') {
      out.digits += c;
    }
  }
  std::string_view exp = text.substr(e + 1);
  const bool negative = exp[0] == '-';
  exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), out.exponent);
  if (negative) {
    out.exponent = -out.exponent;
  }
  return out;
}

template <class F>
std::string FormatShortestG(F x) {
  if (std::isnan(x)) {
    return "NaN";
  }
  if (std::isinf(x)) {
    return x > 0 ? "+Inf" : "-Inf";
  }
  const ShortestDigits d = Shortest(x);
  std::string out = std::signbit(x) ? "-" : "";
  if (d.exponent < -4 || d.exponent >= 6) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += d.exponent < 0 ? "e-" : "e+";
    const int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
    if (magnitude < 10) {
      out += '0';
    }
    out += std::to_string(magnitude);
    return out;
  }
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += d.digits;
    return out;
  }
  const size_t intDigits = static_cast<size_t>(d.exponent) + 1;
  if (d.digits.size() <= intDigits) {
    out += d.digits;
    out.append(intDigits - d.digits.size(), '0');
    return out;
  }
  out.append(d.digits, 0, intDigits);
  out += '.';
  out.append(d.digits, intDigits);
  return out;
}

}  // namespace

NumError::NumError(std::string func, std::string num, NumErrorKind kind, int argument)
    : func_(std::move(func)), num_(std::move(num)), kind_(kind), argument_(argument) {}

std::string NumError::Message() const {
  std::string reason;
  switch (kind_) {
    case NumErrorKind::kSyntax:
      reason = "invalid syntax";
      break;
    case NumErrorKind::kRange:
      reason = "value out of range";
      break;
    case NumErrorKind::kBase:
      reason = "invalid base " + std::to_string(argument_);
      break;
    case NumErrorKind::kBitSize:
      reason = "invalid bit size " + std::to_string(argument_);
      break;
  }
  return "strconv." + func_ + ": parsing " + QuoteExcerpt(num_) + ": " + reason;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return NumFailure("ParseBool", s, NumErrorKind::kSyntax);
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
  constexpr std::string_view kFunc = "ParseUint";
  NEROVA_CHECK(CheckBaseAndBits(kFunc, s, base, bitSize));
  return ParseMagnitude(kFunc, s, s, base, UnsignedLimit(bitSize));
}

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize) {
  constexpr std::string_view kFunc = "ParseInt";
  NEROVA_CHECK(CheckBaseAndBits(kFunc, s, base, bitSize));
  const int bits = bitSize == 0 ? 64 : bitSize;
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The largest magnitude of the bit size: 2^(bits-1) when negative, one less otherwise.
  const uint64_t maxMagnitude = (uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  // The digits are read against the unsigned limit of the bit size first, so that a range
  // failure there wins over a syntax failure later in the text, as in Go.
  NEROVA_TRY(const uint64_t magnitude, ParseMagnitude(kFunc, s, digits, base, UnsignedLimit(bitSize)));
  if (magnitude > maxMagnitude) {
    return NumFailure(kFunc, s, NumErrorKind::kRange);
  }
  if (negative) {
    return static_cast<int64_t>(0 - magnitude);
  }
  return static_cast<int64_t>(magnitude);
}

Result<double> ParseFloat(std::string_view s) {
  constexpr std::string_view kFunc = "ParseFloat";
  if (std::optional<double> special = SpecialFloat(s)) {
    return *special;
  }
  const std::optional<FloatLiteral> literal = ReadFloatLiteral(s);
  if (!literal) {
    return NumFailure(kFunc, s, NumErrorKind::kSyntax);
  }
  const std::string& body = literal->body;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                         literal->hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (literal->magnitude > 0) {
      return NumFailure(kFunc, s, NumErrorKind::kRange);
    }
    value = 0;  // below the smallest subnormal: a zero of the literal's sign
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return NumFailure(kFunc, s, NumErrorKind::kSyntax);
  }
  return literal->negative ? -value : value;
}

std::string FormatG(double x) { return FormatShortestG(x); }

std::string FormatG(float x) { return FormatShortestG(x); }

}  // namespace nerova::stdx::gofmt
