#include "lib/std/gofmt/strconv.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "lib/std/gofmt/quote.h"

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
    : func(std::move(func)), num(std::move(num)), kind(kind), argument(argument) {}

std::string NumError::Message() const {
  std::string reason;
  switch (kind) {
    case NumErrorKind::kSyntax:
      reason = "invalid syntax";
      break;
    case NumErrorKind::kRange:
      reason = "value out of range";
      break;
    case NumErrorKind::kBase:
      reason = "invalid base " + std::to_string(argument);
      break;
    case NumErrorKind::kBitSize:
      reason = "invalid bit size " + std::to_string(argument);
      break;
  }
  return "strconv." + func + ": parsing " + Quote(num) + ": " + reason;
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

std::string FormatG(double x) { return FormatShortestG(x); }

std::string FormatG(float x) { return FormatShortestG(x); }

}  // namespace nerova::stdx::gofmt
