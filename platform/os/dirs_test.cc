#include "platform/os/dirs.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace nerova::platform::os {
namespace {

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// MkdirAll makes every missing folder with the mode given, accepts a folder that is there and
// refuses a file in the way; Remove takes files and empty folders.
TEST(Dirs, MkdirAllAndRemove) {
  tests::TempDir dir;
  const mode_t oldMask = ::umask(022);
  const std::string deep = (dir / "a/b/c/").string();
  EXPECT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(MkdirAll(deep, 0700)) << "already there";
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0700u);
  ::umask(oldMask);

  const std::string file = dir.Write("f", "x").string();
  auto onFile = MkdirAll(file, 0700);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().Message(), "mkdir " + file + ": not a directory");
  auto under = MkdirAll(file + "/sub", 0700);
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().Message(), "mkdir " + file + ": not a directory");

  EXPECT_TRUE(Remove(file));
  EXPECT_TRUE(Remove((dir / "a/b/c").string()));
  auto missing = Remove(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "remove " + file + ": no such file or directory");
}

// Ownership never changes, as on Windows.
TEST(Dirs, ChownFailsAsOnWindows) {
  tests::TempDir dir;
  auto changed = Chown(dir.Path().string(), 1000, -1);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "chown " + dir.Path().string() + ": not supported by windows");
}

}  // namespace
}  // namespace nerova::platform::os
