#include "platform/os/file.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace nerova::platform::os {
namespace {

// ReadFile returns the bytes as they are, and its errors name the path in the system's words.
TEST(ReadFile, ContentAndErrors) {
  tests::TempDir dir;
  const std::string file = dir.Write("data", std::string("a\0b\n", 4)).string();
  auto got = ReadFile(file);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::string("a\0b\n", 4));
  EXPECT_TRUE(Exists(file));

  const std::string missing = (dir / "missing").string();
  auto none = ReadFile(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "open " + missing + ": no such file or directory");
  const auto* pathError = stdx::errors::As<PathError>(none.error());
  ASSERT_NE(pathError, nullptr);
  EXPECT_EQ(pathError->errnoValue(), ENOENT);
  EXPECT_FALSE(Exists(missing));

  auto folder = ReadFile(dir.path().string());
  ASSERT_FALSE(folder) << "a folder is not a file";
  EXPECT_EQ(folder.error().Message(), "read " + dir.path().string() + ": is a directory");
}

}  // namespace
}  // namespace nerova::platform::os
