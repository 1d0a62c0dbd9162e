/*
 * Checks signed arithmetic through its decimal text, then ordering, conversion and the size limit
 * directly. The cases gather where carries, borrows and sign changes happen: around zero, at the
 * ends of int64_t and on both sides of 2^128. Since sums are compared as text, those cases
 * exercise the decimal printing too.
 */
#include "lib/net/big_int.h"

#include "lib/std/errors/panic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace nerova::net {
namespace {

constexpr Uint128 kMax128 = ~Uint128(0);

struct SumCase {
  std::string_view name;
  BigInt a;
  BigInt b;
  std::string_view sum;
  std::string_view difference;  // a - b
};

// Sums and differences across signs, zero and the 2^128 boundary.
TEST(BigInt, AddAndSubtract) {
  const SumCase kCases[] = {
      {"small", BigInt(5), BigInt(3), "8", "2"},
      {"signs", BigInt(-5), BigInt(3), "-2", "-8"},
      {"to zero", BigInt(-5), BigInt(-5), "-10", "0"},
      {"extremes", BigInt(INT64_MIN), BigInt(INT64_MAX), "-1", "-18446744073709551615"},
      {"top of 128 bits", BigInt::FromUint128(kMax128), BigInt(1), "340282366920938463463374607431768211456",
       "340282366920938463463374607431768211454"},
      {"129 bits down", BigInt::Pow2(128), BigInt(-1), "340282366920938463463374607431768211455",
       "340282366920938463463374607431768211457"},
  };
  // Each row runs both operators, so one pair of operands covers adding magnitudes as well as
  // subtracting them.
  for (const SumCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((c.a + c.b).String(), c.sum);
    EXPECT_EQ((c.a - c.b).String(), c.difference);
  }
  EXPECT_FALSE((BigInt(-5) + BigInt(5)).IsNegative()) << "zero has no sign";
  // The defaulted equality compares the sign as well, so this fails if a cancelled sum kept its
  // minus.
  EXPECT_EQ(BigInt(-5) + BigInt(5), BigInt());
}

// Ordering, the 128-bit view and the 129-bit limit.
TEST(BigInt, CompareConvertAndLimits) {
  EXPECT_LT(BigInt(-2), BigInt(-1));
  EXPECT_LT(BigInt(-1), BigInt());
  EXPECT_LT(BigInt::FromUint128(kMax128), BigInt::Pow2(128));
  EXPECT_GT(BigInt::Pow2(64), BigInt(INT64_MAX));
  EXPECT_EQ(BigInt::Pow2(0), BigInt(1));

  EXPECT_EQ(BigInt::FromUint128(kMax128).ToUint128(), kMax128);
  EXPECT_FALSE(BigInt::Pow2(128).ToUint128().has_value());
  EXPECT_FALSE(BigInt(-1).ToUint128().has_value());

  EXPECT_THROW(BigInt::Pow2(129), Panic);
  EXPECT_THROW(BigInt::Pow2(128) + BigInt::Pow2(128), Panic);
  // The sum is 2^129 - 1, the largest magnitude that fits; the line above goes one further and
  // must panic.
  EXPECT_NO_THROW(BigInt::Pow2(128) + BigInt::FromUint128(kMax128));
}

}  // namespace
}  // namespace nerova::net
