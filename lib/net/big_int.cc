// lib/net/big_int.cc: sign-and-magnitude arithmetic on 129-bit magnitudes.

#include "lib/net/big_int.h"

#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/format.h"

#include <algorithm>
#include <array>

namespace nerova::net {
namespace {

// An unsigned value high * 2^128 + low. The sign is handled by the callers, so the helpers below
// deal only with size.
struct Magnitude {
  bool high = false;
  Uint128 low = 0;
};

std::strong_ordering CompareMagnitude(const Magnitude& a, const Magnitude& b) {
  if (a.high != b.high) {
    return a.high ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (a.low != b.low) {
    return a.low > b.low ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return std::strong_ordering::equal;
}

// Unsigned addition wraps at 2^128, so the low part comes out smaller than an operand exactly when
// a carry was lost. Adding 1 to 2^128 - 1 gives low 0 and carry 1, which is 2^128.
Magnitude AddMagnitude(const Magnitude& a, const Magnitude& b) {
  const Uint128 low = a.low + b.low;
  const int carry = low < a.low ? 1 : 0;
  const int high = int(a.high) + int(b.high) + carry;
  if (high > 1) {
    throw Panic("net.BigInt: sum does not fit in 129 bits");
  }
  return {high == 1, low};
}

// a - b for a >= b.
Magnitude SubtractMagnitude(const Magnitude& a, const Magnitude& b) {
  // A borrow takes 2^128 from the high bit while the low subtraction wraps to match. For 2^128 - 1
  // the low parts are 0 and 1, so high becomes 1 - 0 - 1 = 0 and low wraps to 2^128 - 1.
  const int borrow = a.low < b.low ? 1 : 0;
  return {int(a.high) - int(b.high) - borrow == 1, a.low - b.low};
}

}  // namespace

BigInt BigInt::Pow2(unsigned exponent) {
  if (exponent > 128) {
    throw Panic("net.BigInt: 2^" + std::to_string(exponent) + " does not fit in 129 bits");
  }
  BigInt out;
  // Shifting a 128-bit value by 128 is undefined, so this one power is set through the high bit
  // instead.
  if (exponent == 128) {
    out.high_ = true;
  } else {
    out.low_ = Uint128(1) << exponent;
  }
  return out;
}

std::optional<Uint128> BigInt::ToUint128() const {
  if (negative_ || high_) {
    return std::nullopt;
  }
  return low_;
}

std::string BigInt::String() const {
  // Three limbs, most significant first; divide by 10 repeatedly.
  std::array<uint64_t, 3> limbs = {high_ ? 1u : 0u, static_cast<uint64_t>(low_ >> 64), static_cast<uint64_t>(low_)};
  std::string digits;
  // The body runs at least once, so zero prints as "0" and not as an empty text.
  do {
    Uint128 remainder = 0;
    for (uint64_t& limb : limbs) {
      // This is long division in base 2^64. The remainder carried down is below 10, so current
      // stays below 10 * 2^64 and its quotient fits one limb again.
      const Uint128 current = (remainder << 64) | limb;
      limb = static_cast<uint64_t>(current / 10);
      remainder = current % 10;
    }
    digits.push_back(static_cast<char>('0' + static_cast<int>(remainder)));
  } while (limbs[0] != 0 || limbs[1] != 0 || limbs[2] != 0);
  if (negative_) {
    digits.push_back('-');
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

BigInt operator+(const BigInt& a, const BigInt& b) {
  const Magnitude ma{a.high_, a.low_};
  const Magnitude mb{b.high_, b.low_};
  Magnitude sum;
  bool negative = false;
  if (a.negative_ == b.negative_) {
    sum = AddMagnitude(ma, mb);
    negative = a.negative_;
  } else if (CompareMagnitude(ma, mb) >= 0) {
    sum = SubtractMagnitude(ma, mb);
    negative = a.negative_;
  } else {
    sum = SubtractMagnitude(mb, ma);
    negative = b.negative_;
  }
  BigInt out;
  out.high_ = sum.high;
  out.low_ = sum.low;
  // Equal magnitudes of opposite sign cancel to zero, which must lose its sign or the defaulted ==
  // would tell it apart from BigInt().
  out.negative_ = negative && !out.IsZero();
  return out;
}

BigInt operator-(const BigInt& a) {
  BigInt out = a;
  out.negative_ = !a.negative_ && !a.IsZero();
  return out;
}

BigInt operator-(const BigInt& a, const BigInt& b) { return a + (-b); }

std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
  if (a.negative_ != b.negative_) {
    return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  const auto byMagnitude = CompareMagnitude({a.high_, a.low_}, {b.high_, b.low_});
  if (a.negative_) {
    // Comparing 0 with the ordering reverses it, because the larger magnitude is the smaller
    // number below zero: -2 < -1.
    return 0 <=> byMagnitude;
  }
  return byMagnitude;
}

void FormatGo(stdx::gofmt::Printer& p, const BigInt& value) {
  // Go's big.Int prints its decimal text for %v, %s and %d alike.
  p.Write(value.String());
}

}  // namespace nerova::net
