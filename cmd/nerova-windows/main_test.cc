#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace nerova {
namespace {

using tests::RunProcess;

// The built executable prints its build information and rejects unknown commands.
TEST(NerovaWindowsTest, VersionAndUnknownCommand) {
  auto version = RunProcess({NEROVA_WINDOWS_BINARY, "version"});
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->exitCode, 0);
  EXPECT_EQ(version->out.rfind("Version:      ", 0), 0u) << version->out;
  EXPECT_NE(version->out.find("\nBuild date:   "), std::string::npos);
  EXPECT_NE(version->out.find("\nGit commit:   "), std::string::npos);

  auto bad = RunProcess({NEROVA_WINDOWS_BINARY, "frobnicate"});
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_EQ(bad->exitCode, 1);
  EXPECT_EQ(bad->err, "Error: unknown command \"frobnicate\" for \"nerova-windows\"\n");
}

}  // namespace
}  // namespace nerova
