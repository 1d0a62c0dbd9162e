#include "lib/std/errors/panic.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::stdx::errors {
namespace {

[[noreturn]] void RaiseFromHere() { throw Panic("prefix length 33 out of range"); }

// A panic keeps its text and records the stack of the code that raised it.
TEST(Panic, CarriesMessageAndStack) {
  try {
    RaiseFromHere();
    FAIL() << "no panic";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "prefix length 33 out of range");
    const auto* panic = dynamic_cast<const Panic*>(&e);
    ASSERT_NE(panic, nullptr);
    EXPECT_EQ(panic->Message(), "prefix length 33 out of range");
    EXPECT_FALSE(panic->StackTrace().empty());
  }
}

}  // namespace
}  // namespace nerova::stdx::errors
