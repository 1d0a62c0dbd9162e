#pragma once
// lib/net/big_int.h: the signed integers of address arithmetic.
//
//   BigInt   a signed integer whose magnitude is below 2^129: wide enough for any IPv6
//            address plus or minus a 64-bit step, and for 2^128 (the size of ::/0).
//
//   BigInt next = IPToBigInt(ip) + BigInt(int64_t{5});
//   if (next < BigInt::Pow2(32)) { ... }
//
// A result whose magnitude would reach 2^129 is a programming error (Panic): no address
// computation comes near it.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace nerova::stdx::gofmt {
class Printer;
}  // namespace nerova::stdx::gofmt

namespace nerova::net {

using Uint128 = unsigned __int128;

class BigInt {
 public:
  constexpr BigInt() = default;
  /// The value of a signed 64-bit integer.
  constexpr explicit BigInt(int64_t value)
      : negative_(value < 0), low_(value < 0 ? Uint128(0 - static_cast<uint64_t>(value)) : Uint128(value)) {}
  /// The value of an unsigned 128-bit integer.
  static constexpr BigInt FromUint128(Uint128 value) {
    BigInt out;
    out.low_ = value;
    return out;
  }
  /// 2^exponent; exponent at most 128 (a larger one is a Panic).
  static BigInt Pow2(unsigned exponent);

  bool IsNegative() const { return negative_; }
  bool IsZero() const { return !high_ && low_ == 0; }
  /// The value when it lies in 0 .. 2^128 - 1, else nothing.
  std::optional<Uint128> ToUint128() const;
  /// Decimal text, with "-" for a negative value (Go's big.Int form).
  std::string String() const;

  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a);
  friend bool operator==(const BigInt& a, const BigInt& b) = default;
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b);

 private:
  // Sign and magnitude; the magnitude is high_ * 2^128 + low_. Zero is never negative.
  bool negative_ = false;
  bool high_ = false;
  Uint128 low_ = 0;
};

/// Prints the decimal text under %v and %d.
void FormatGo(stdx::gofmt::Printer& p, const BigInt& value);

}  // namespace nerova::net
