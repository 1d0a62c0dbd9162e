#pragma once
// platform/k8s/resource/quantity.h: Kubernetes resource quantities ("100m", "1.5Gi", "2e3").
//
//   NEROVA_TRY(Quantity limit, Quantity::Parse("100M"));
//   limit.Value();             // 100000000, the ceiling as int64_t
//   limit < *Quantity::Parse("1G");
//   limit.String();            // "100M", the canonical text
//
// Grammar: an optional sign, then digits, digits "." digits?, or "." digits, then at most one
// suffix: binary Ki Mi Gi Ti Pi Ei (powers of 1024), decimal n u m k M G T P E (powers of
// 1000; none is 1), or e / E with an optional sign and digits (a power of ten). No blanks, no
// upper-case K, no second suffix. Decimal exponents beyond +-1000 and texts longer than 1024
// characters are refused.
//
// The value is kept exactly; comparisons and equality are on the exact values ("1Ki" equals
// "1024"). Value() is the least integer not below the value, clamped to the int64_t bounds.
// The canonical text keeps the suffix family of the parsed text (binary, decimal, exponent):
// an integer mantissa with the largest suffix that loses nothing; binary values that are not
// whole or lie strictly between -1024 and 1024 print with decimal suffixes; a part below 1n
// rounds away from zero to a whole 1n ("1.5n" prints "2n"; the value itself stays exact).
// JSON is the canonical text as a string; a number literal is also accepted.
//
// Parsing costs time quadratic in the number of digits, so texts longer than 1024 characters
// are refused (quantities are read from pod annotations, which outside users write).

#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/writer.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::resource {

/// The suffix family a quantity was written with, which its canonical text keeps.
enum class Format : uint8_t {
  kDecimalSI,        // n u m "" k M G T P E
  kBinarySI,         // Ki Mi Gi Ti Pi Ei
  kDecimalExponent,  // e3, E-6
};

/// An exact signed quantity: magnitude * 2^twos / 10^scale.
class Quantity {
 public:
  /// Zero, in the decimal family.
  Quantity() = default;

  /// The quantity text, or an error "quantity %q is invalid: <reason>" (Go quoting).
  static Result<Quantity> Parse(std::string_view text);
  /// An integer, in the given family.
  static Quantity FromInt(int64_t value, Format format = Format::kDecimalSI);

  /// The least integer not below the value, clamped to [INT64_MIN, INT64_MAX].
  int64_t Value() const;
  /// The canonical text (see the file comment).
  std::string String() const;
  Format GetFormat() const { return format_; }
  bool IsZero() const { return magnitude_.empty(); }
  /// -1, 0 or 1.
  int Sign() const { return IsZero() ? 0 : (negative_ ? -1 : 1); }

  /// Exact comparison; the format takes no part.
  friend std::strong_ordering operator<=>(const Quantity& a, const Quantity& b);
  friend bool operator==(const Quantity& a, const Quantity& b) { return (a <=> b) == 0; }

  static constexpr std::string_view kJsonTypeName = "Quantity";

 private:
  // Base 10^9 limbs, least significant first, no leading zero limbs; empty is zero.
  std::vector<uint32_t> magnitude_{};
  int32_t twos_ = 0;   // binary exponent, >= 0
  int32_t scale_ = 0;  // decimal places, >= 0
  bool negative_ = false;
  Format format_ = Format::kDecimalSI;
};

/// Quantity::Parse, as a free function.
Result<Quantity> ParseQuantity(std::string_view text);

// JSON hooks (lib/std/json): the canonical text as a string; input may be a string or a
// number literal; null keeps the value.
void JsonEncode(stdx::json::Writer& w, const Quantity& value);
Result<void> JsonDecode(const stdx::json::Value& node, Quantity& value);

}  // namespace nerova::platform::k8s::resource
