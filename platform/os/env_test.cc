#include "platform/os/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nerova::platform::os {
namespace {

// A fake environment tells unset from set-to-empty, and its failure knob stops changes.
TEST(FakeEnv, LookupSetUnsetAndFailureKnob) {
  FakeEnv env({{"EMPTY", ""}, {"A", "1"}});
  EXPECT_EQ(env.Lookup("EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(env.Lookup("MISSING"), std::nullopt);
  EXPECT_EQ(env.Get("MISSING"), "");
  ASSERT_TRUE(env.Set("B", "two"));
  EXPECT_EQ(env.Get("B"), "two");
  ASSERT_TRUE(env.Unset("A"));
  ASSERT_TRUE(env.Unset("A")) << "removing a variable that is not set succeeds";
  EXPECT_EQ(env.Lookup("A"), std::nullopt);

  env.FailChangesForTest(Error::New("read-only environment"));
  auto set = env.Set("B", "three");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "read-only environment");
  EXPECT_EQ(env.Get("B"), "two") << "a failed Set changes nothing";
}

// Names that the platform cannot hold are refused by every environment, the process's too.
TEST(AnyEnv, RefusesBadNamesAndValues) {
  FakeEnv fake;
  for (Env* env : {static_cast<Env*>(&fake), &ProcessEnv()}) {
    EXPECT_FALSE(env->Set("", "x"));
    EXPECT_FALSE(env->Set("A=B", "x"));
    EXPECT_FALSE(env->Set(std::string_view("A\0B", 3), "x"));
    EXPECT_FALSE(env->Set("NEROVA_OS_TEST_VALUE", std::string_view("a\0b", 3)));
  }
}

// The process instance reads and changes the real environment.
TEST(ProcessEnv, SetGetUnset) {
  Env& env = ProcessEnv();
  ASSERT_TRUE(env.Set("NEROVA_OS_TEST_VAR", "value 1"));
  EXPECT_EQ(env.Get("NEROVA_OS_TEST_VAR"), "value 1");
  EXPECT_STREQ(std::getenv("NEROVA_OS_TEST_VAR"), "value 1");
  ASSERT_TRUE(env.Unset("NEROVA_OS_TEST_VAR"));
  EXPECT_EQ(env.Lookup("NEROVA_OS_TEST_VAR"), std::nullopt);
}

// Environ lists every variable as NAME=value, for a fake and for the process itself.
TEST(AnyEnv, EnvironListsEveryVariable) {
  FakeEnv fake{{"B", "2"}, {"A", ""}};
  EXPECT_EQ(fake.Environ(), (std::vector<std::string>{"A=", "B=2"}));

  Env& env = ProcessEnv();
  ASSERT_TRUE(env.Set("NEROVA_OS_ENVIRON_TEST", "x=y"));
  const std::vector<std::string> entries = env.Environ();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "NEROVA_OS_ENVIRON_TEST=x=y"), entries.end());
  ASSERT_TRUE(env.Unset("NEROVA_OS_ENVIRON_TEST"));
}

}  // namespace
}  // namespace nerova::platform::os
