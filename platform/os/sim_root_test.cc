#include "platform/os/sim_root.h"

#include <gtest/gtest.h>

namespace nerova::platform::os {
namespace {

// The root comes from NEROVA_SIM_ROOT without trailing slashes; unset or empty is an error
// naming the variable.
TEST(SimulationRoot, FromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string want;  // empty: an error
  };
  const Case cases[] = {
      {"/tmp/sim", "/tmp/sim"}, {"/tmp/sim//", "/tmp/sim"}, {"/", "/"}, {"", ""}, {std::nullopt, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    FakeEnv env;
    if (c.value) {
      ASSERT_TRUE(env.Set(kSimulationRootVariable, *c.value));
    }
    auto root = SimulationRoot(env);
    if (c.want.empty()) {
      ASSERT_FALSE(root);
      EXPECT_NE(root.error().Message().find("NEROVA_SIM_ROOT"), std::string::npos) << root.error();
      continue;
    }
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, c.want);
  }
}

}  // namespace
}  // namespace nerova::platform::os
