#include "platform/os/host_files.h"

#include "platform/os/file.h"
#include "platform/os/host_files_testing.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace nerova::platform::os {
namespace {

int ErrnoOf(const Error& err) {
  const auto* pathError = errors::As<PathError>(err);
  return pathError == nullptr ? 0 : pathError->ErrnoValue();
}

// Stat gives the permission bits and whether the path is a folder, follows symbolic links,
// and tells a missing path apart from other failures.
TEST(HostFiles, StatOfRealFiles) {
  tests::TempDir dir;
  const std::string file = dir.Write("f", "x").string();
  ::chmod(file.c_str(), 04750);
  std::filesystem::create_symlink(file, dir / "link");

  const HostFiles& files = SystemFiles();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto status, files.Stat(file));
  EXPECT_EQ(status, (FileStatus{.isDir = false, .permissions = 04750}));
  NEROVA_ASSERT_OK_AND_ASSIGN(auto linked, files.Stat((dir / "link").string()));
  EXPECT_EQ(linked.permissions, 04750u);
  NEROVA_ASSERT_OK_AND_ASSIGN(auto folder, files.Stat(dir.Path().string()));
  EXPECT_TRUE(folder.isDir);

  auto missing = files.Stat((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(missing.error().Message(), "stat " + (dir / "none").string() + ": no such file or directory");
  auto underFile = files.Stat(file + "/x");
  ASSERT_FALSE(underFile);
  EXPECT_EQ(ErrnoOf(underFile.error()), ENOTDIR) << "not every failure is a missing file";
  EXPECT_FALSE(files.Stat(std::string("a\0b", 3))) << "a NUL byte never reaches the system call";
}

// The executable's folder is the one holding this test binary.
TEST(HostFiles, ExecutableDirHoldsThisBinary) {
  NEROVA_ASSERT_OK_AND_ASSIGN(auto dir, SystemFiles().ExecutableDir());
  EXPECT_EQ(std::filesystem::path(dir), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

// The fake takes "\" as a separator, fails on request and looks programs up on its PATH with
// the real look-up's rules.
TEST(HostFiles, FakeTree) {
  testing::FakeHostFiles files;
  files.AddFile("/opt/bin/tool", 0755);
  files.AddFile("/opt/bin/data", 0644);
  files.AddDir("/opt/bin/sub");
  files.FailStat("/locked", EACCES);
  files.FailExecutableDir(Error::New("no link"));
  ASSERT_TRUE(files.Env().Set("PATH", "relative:/opt/bin"));

  NEROVA_ASSERT_OK_AND_ASSIGN(auto joined, files.Stat("/opt/bin\\tool"));
  EXPECT_EQ(joined.permissions, 0755u);
  EXPECT_EQ(ErrnoOf(files.Stat("/locked").error()), EACCES);
  EXPECT_EQ(ErrnoOf(files.Stat("/nothing").error()), ENOENT);
  EXPECT_EQ(files.ExecutableDir().error().Message(), "no link");

  NEROVA_ASSERT_OK_AND_ASSIGN(auto tool, files.LookPath("tool"));
  EXPECT_EQ(tool, "/opt/bin/tool");
  EXPECT_FALSE(files.LookPath("data")) << "no execute bit";
  EXPECT_FALSE(files.LookPath("sub")) << "a folder is no program";
  EXPECT_EQ(&files.Environment(), &files.Env());
}

}  // namespace
}  // namespace nerova::platform::os
