/*
 * Exercises the validation table and the schema defaulting of tiers through the messages of the
 * checks that fail. Tiers are built in memory, run against the whole of kTierChecks, and the
 * resulting list is compared with the expected one, so an unexpected extra message fails a test
 * just as a missing one does. Defaulting is a separate step that the checks do not perform: a test
 * that wants it calls ApplySchemaDefaults first.
 */
#include "api/tier.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::api {
namespace {

std::vector<std::string_view> Failures(const Tier& tier) {
  return FailedCheckMessages(std::span<const CrdCheck<Tier>>(kTierChecks), tier);
}

// Passing std::nullopt leaves the order or action absent, which the checks must tell apart from a
// present value.
Tier MakeTier(std::string name, std::optional<double> order, std::optional<std::string> action) {
  return Tier{.metadata = {.name = std::move(name)}, .spec = {.order = order, .defaultAction = std::move(action)}};
}

using Messages = std::vector<std::string_view>;

// The well-known tiers pass their own checks with the orders and actions they are created with.
TEST(Tier, WellKnownTiersPassTheirChecks) {
  std::vector<std::string_view> names;
  for (const WellKnownTier& t : WellKnownTiers()) {
    names.push_back(t.name);
    EXPECT_EQ(Failures(MakeTier(std::string(t.name), t.order, std::string(t.defaultAction))), Messages{}) << t.name;
  }
  // Vector equality fixes the number and order of the names too, and fails if the list is empty,
  // when the loop above would have checked nothing.
  EXPECT_EQ(names, (std::vector<std::string_view>{"kube-admin", "default", "kube-baseline"}));
}

// The checks pin the well-known tiers' order and default action, and leave other tiers alone.
TEST(Tier, ChecksOnWellKnownNames) {
  struct Case {
    Tier tier;
    Messages want;
  };
  // Messages are compared in order. For kube-admin with order 1001 and no action both checks fail,
  // and the action message is expected before the order message. "Default" with order 1 expects no
  // message, because names are matched with regard to case.
  const std::vector<Case> cases = {
      {MakeTier("default", 1000, "Deny"), {"default tier order must be 1000000"}},
      {MakeTier("default", std::nullopt, "Deny"), {"default tier order must be 1000000"}},
      {MakeTier("default", 1000000, "Pass"), {"The 'default' tier must have default action 'Deny'"}},
      {MakeTier("kube-admin", 1000, "Deny"), {"The 'kube-admin' tier must have default action 'Pass'"}},
      {MakeTier("kube-admin", 1001, std::nullopt),
       {"The 'kube-admin' tier must have default action 'Pass'", "kube-admin tier order must be 1000"}},
      {MakeTier("kube-baseline", 1e7, "Deny"), {"The 'kube-baseline' tier must have default action 'Pass'"}},
      {MakeTier("kube-baseline", 1e6, "Pass"), {"kube-baseline tier order must be 10000000"}},
      {MakeTier("security", 5, "Pass"), {}},
      {MakeTier("security", std::nullopt, std::nullopt), {}},
      {MakeTier("Default", 1, "Pass"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tier.metadata.name);
    EXPECT_EQ(Failures(c.tier), c.want);
  }
  for (const CrdCheck<Tier>& check : kTierChecks) {
    EXPECT_EQ(check.reason, FieldErrorReason::kInvalid) << check.message;
  }
}

// A tier stored without defaultAction reads back with "Deny", which the well-known "Pass" tiers
// then fail; a present action is kept.
TEST(Tier, SchemaDefaultAction) {
  Tier stored = MakeTier("security", 5, std::nullopt);
  ApplySchemaDefaults(stored.spec);
  EXPECT_EQ(stored.spec.defaultAction, std::optional<std::string>("Deny"));
  Tier pass = MakeTier("security", 5, "Pass");
  ApplySchemaDefaults(pass.spec);
  EXPECT_EQ(pass.spec.defaultAction, std::optional<std::string>("Pass"));
  Tier admin = MakeTier("kube-admin", 1000, std::nullopt);
  ApplySchemaDefaults(admin.spec);
  // The order 1000 is already right, so the filled-in "Deny" is the sole cause of failure.
  EXPECT_EQ(Failures(admin), Messages{"The 'kube-admin' tier must have default action 'Pass'"});
}

}  // namespace
}  // namespace nerova::api
