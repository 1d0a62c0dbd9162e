// Tests of the operating system's host name source.

#include "platform/os/hostname.h"

#include "platform/os/file.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::platform::os {
namespace {

// The system source gives the kernel's host name unchanged.
TEST(SystemHostName, MatchesKernelName) {
  auto name = SystemHostName().HostName();
  ASSERT_TRUE(name) << name.error();
  EXPECT_FALSE(name->empty());
  auto kernel = ReadFile("/proc/sys/kernel/hostname");
  if (!kernel) {
    GTEST_SKIP() << "no /proc/sys/kernel/hostname: " << kernel.error();
  }
  std::string expected = *kernel;
  if (!expected.empty() && expected.back() == '\n') {
    expected.pop_back();
  }
  EXPECT_EQ(*name, expected);
}

}  // namespace
}  // namespace nerova::platform::os
