#pragma once
// lib/std/gofmt/strconv.h: number and boolean texts by the rules of Go's strconv.
//
//   ParseInt("0x_1F", 0, 64)  -> 31
//   ParseUint("-1", 10, 32)   -> NumError: strconv.ParseUint: parsing "-1": invalid syntax
//   ParseBool("True")         -> true
//   ParseFloat("0x1p-2")      -> 0.25
//   FormatG(1e6)              -> "1e+06"
//
// Failures are NumError values; callers test the kind, never the text:
//   if (const auto* e = errors::As<gofmt::NumError>(r.error()); e && e->kind == NumErrorKind::kRange)

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/std/errors/errors.h"

namespace nerova::stdx::gofmt {

enum class NumErrorKind {
  kSyntax,   // empty text, a character that is not a digit of the base, a misplaced '_'
  kRange,    // the value does not fit the bit size
  kBase,     // the base is not 0 or 2..36
  kBitSize,  // the bit size is not 0..64
};

/// A failed conversion, with Go's *strconv.NumError text:
/// `strconv.ParseInt: parsing "999": value out of range`.
class NumError : public errors::ErrorInfo {
 public:
  NumError(std::string func, std::string num, NumErrorKind kind, int argument = 0);
  /// "strconv.<func>: parsing <num quoted, a long one cut>: <reason>", the reason being "invalid syntax",
  /// "value out of range", "invalid base <n>" or "invalid bit size <n>".
  std::string Message() const override;
  /// "ParseBool", "ParseInt", "ParseUint" or "ParseFloat".
  const std::string& Func() const { return func_; }
  /// The input, as given.
  const std::string& Num() const { return num_; }
  NumErrorKind Kind() const { return kind_; }
  /// The rejected base or bit size, for kBase and kBitSize.
  int Argument() const { return argument_; }

 private:
  std::string func_;
  std::string num_;
  NumErrorKind kind_;
  int argument_;
};

/// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
Result<bool> ParseBool(std::string_view s);

/// s in base (2..36, or 0 to take it from the prefix: 0x/0X hex, 0o/0O or a bare leading 0
/// octal, 0b/0B binary, else decimal) with an optional sign, fitting a signed integer of
/// bitSize bits (0 means 64). With base 0 only, '_' may separate digits as in Go literals.
Result<int64_t> ParseInt(std::string_view s, int base, int bitSize);
/// As ParseInt for an unsigned integer; no sign is accepted.
Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize);

/// s as strconv.ParseFloat(s, 64) reads it: an optional sign, then a decimal number with an
/// optional fraction and exponent ("1.5", ".5", "5.", "3e-2"), or a hexadecimal mantissa after
/// "0x"/"0X" with a mandatory binary exponent ("0x1.8p1"), or "inf"/"infinity" (signed) or
/// "nan" in any case. A '_' may stand between two digits, or between "0x" and a digit. The
/// result is the nearest double. A value too large for a double is a kRange failure; one too
/// small to tell from zero reads as a zero of its sign.
Result<double> ParseFloat(std::string_view s);

/// x as strconv.FormatFloat(x, 'g', -1, 64) writes it, which is also fmt's %v: the shortest
/// digits that read back as x, in exponent form when the exponent is below -4 or at least
/// 6 ("1e+06", "1.5e-05", "123456"); "+Inf", "-Inf" and "NaN".
std::string FormatG(double x);
/// The same for a float32 value (its own shortest digits).
std::string FormatG(float x);

}  // namespace nerova::stdx::gofmt
