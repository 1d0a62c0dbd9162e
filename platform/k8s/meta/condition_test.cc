#include "platform/k8s/meta/condition.h"

#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::platform::k8s::meta {
namespace {

namespace json = stdx::json;

// Only observedGeneration is left out when empty; the zero transition time is null.
TEST(Condition, JsonForm) {
  EXPECT_EQ(*json::Encode(Condition{}),
            R"({"type":"","status":"","lastTransitionTime":null,"reason":"","message":""})");

  const Condition ready{.type = "Ready",
                        .status = std::string(kConditionTrue),
                        .observedGeneration = 4,
                        .lastTransitionTime = Time::FromUnix(1709296205),
                        .reason = "Synced",
                        .message = "all \"good\""};
  const std::string text =
      R"({"type":"Ready","status":"True","observedGeneration":4,"lastTransitionTime":"2024-03-01T12:30:05Z",)"
      R"("reason":"Synced","message":"all \"good\""})";
  EXPECT_EQ(*json::Encode(ready), text);
  auto back = json::Decode<Condition>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, ready);
  EXPECT_EQ(kConditionFalse, "False");
  EXPECT_EQ(kConditionUnknown, "Unknown");
}

}  // namespace
}  // namespace nerova::platform::k8s::meta
