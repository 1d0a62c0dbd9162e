#include "tovak/throttle/throttle.h"

#include <gtest/gtest.h>

namespace nerova::tovak::throttle {
namespace {

// Starts empty, holds at most its size however often refilled, and admits exactly the tokens
// it holds; WouldAdmit never takes one.
TEST(Throttle, AdmitsTheTokensItHolds) {
  Throttle t(3);
  EXPECT_FALSE(t.WouldAdmit());
  EXPECT_FALSE(t.Admit());
  for (int i = 0; i < 10; ++i)
    t.Refill();
  EXPECT_TRUE(t.WouldAdmit());
  EXPECT_TRUE(t.WouldAdmit());
  EXPECT_TRUE(t.Admit());
  EXPECT_TRUE(t.Admit());
  EXPECT_TRUE(t.Admit());
  EXPECT_FALSE(t.WouldAdmit());
  EXPECT_FALSE(t.Admit());
  t.Refill();
  EXPECT_TRUE(t.Admit());
  EXPECT_FALSE(t.Admit());
}

TEST(Throttle, ZeroSizedBucketNeverAdmits) {
  Throttle t(0);
  t.Refill();
  EXPECT_FALSE(t.Admit());
}

}  // namespace
}  // namespace nerova::tovak::throttle
