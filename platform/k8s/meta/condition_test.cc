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

// A condition is added with the transition time given (or now); an update by type keeps the
// time unless the status changes, and always takes the new reason and message.
TEST(SetStatusCondition, AddsOrUpdatesByType) {
  const Time t1 = Time::FromUnix(1000);
  const Time t2 = Time::FromUnix(2000);
  std::vector<Condition> conditions{{.type = "Other", .status = "False"}};
  EXPECT_TRUE(SetStatusCondition(conditions, {.type = "Ready", .status = "True", .reason = "A"}, t1));
  ASSERT_EQ(conditions.size(), 2u);
  EXPECT_EQ(conditions[1].lastTransitionTime, t1);

  EXPECT_TRUE(SetStatusCondition(conditions, {.type = "Ready", .status = "True", .reason = "B", .message = "m"}, t2));
  ASSERT_EQ(conditions.size(), 2u);
  EXPECT_EQ(conditions[1].lastTransitionTime, t1);
  EXPECT_EQ(conditions[1].reason, "B");
  EXPECT_EQ(conditions[1].message, "m");
  EXPECT_FALSE(SetStatusCondition(conditions, {.type = "Ready", .status = "True", .reason = "B", .message = "m"}, t2));

  EXPECT_TRUE(SetStatusCondition(conditions, {.type = "Ready", .status = "False", .reason = "B", .message = "m"}, t2));
  EXPECT_EQ(conditions[1].lastTransitionTime, t2);
  EXPECT_EQ(conditions[0], (Condition{.type = "Other", .status = "False"}));
}

}  // namespace
}  // namespace nerova::platform::k8s::meta
