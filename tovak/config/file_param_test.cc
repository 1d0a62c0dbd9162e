#include "tovak/config/scalar_params.h"

#include "platform/log/faulty_writer.h"
#include "platform/os/host_files_testing.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tovak/config/param_testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace nerova::tovak::config {
namespace {

using platform::os::testing::FakeHostFiles;

class FileParamFolders : public ::testing::Test {
 protected:
  FileParamFolders() {
    files_.SetExecutableDir("/opt/nerova");
    files_.AddFile("/usr/bin/plugin", 0755);
    files_.AddFile("/usr/bin/script", 0644);
    EXPECT_TRUE(files_.Env().Set("PATH", "/usr/bin"));
  }

  FileParam Param(bool executable, bool mustExist) const {
    FileParam p = testing::Named<FileParam>("P");
    p.executable = executable;
    p.mustExist = mustExist;
    p.files = &files_;
    return p;
  }

  FakeHostFiles files_;
  platform::log::LogCapture capture_;
};

// A program beside this one wins, joined the Windows way; it need not be executable, and then
// PATH is not searched at all.
TEST_F(FileParamFolders, ExecutableInOwnFolderFirst) {
  files_.AddFile("/opt/nerova/plugin", 0755);
  files_.AddFile("/opt/nerova/script", 0644);
  files_.AddDir("/opt/nerova/folder");
  const testing::ParseRow rows[] = {
      {"plugin", "=/opt/nerova\\plugin"}, {"script", "=/opt/nerova\\script"}, {"folder", "=/opt/nerova\\folder"}};
  testing::ExpectParses(Param(true, true), rows);
  EXPECT_NE(capture_.Lines().find("Looking for executable in my directory"), std::string::npos);
  EXPECT_EQ(capture_.Lines().find("Looking for executable on path"), std::string::npos) << capture_.Lines();
}

// Without a candidate beside this program, PATH decides; a failed look-up gives the empty path,
// or "missing file" when the file must exist.
TEST_F(FileParamFolders, ExecutableOnPath) {
  const testing::ParseRow mustExist[] = {{"plugin", "=/usr/bin/plugin"},
                                         {"script", "missing file"},
                                         {"absent", "missing file"},
                                         {"/usr/bin/plugin", "=/usr/bin/plugin"}};
  testing::ExpectParses(Param(true, true), mustExist);
  const std::string lines = capture_.Lines();
  for (std::string_view line : {"No executable in my directory", "Looking for executable on path", "Path lookup failed",
                                "Executable missing", "Executable path"}) {
    EXPECT_NE(lines.find(line), std::string::npos) << line;
  }
  EXPECT_NE(lines.find(R"(msg="No executable in my directory" myDir="/opt/nerova" name="plugin")"), std::string::npos)
      << lines;
  const testing::ParseRow optional[] = {{"absent", "="}};
  testing::ExpectParses(Param(true, false), optional);
}

// When this program's folder is unknown, the search goes straight to PATH.
TEST_F(FileParamFolders, OwnFolderUnknown) {
  files_.FailExecutableDir(Error::New("readlink failed"));
  const testing::ParseRow rows[] = {{"plugin", "=/usr/bin/plugin"}};
  testing::ExpectParses(Param(true, false), rows);
  EXPECT_NE(capture_.Lines().find("Failed to get my dir"), std::string::npos);
}

// A file that must exist is checked with its status; the empty path passes unchecked.
TEST_F(FileParamFolders, RequiredFiles) {
  files_.AddFile("/etc/nerova/key.pem", 0600);
  files_.FailStat("/etc/nerova/locked", EACCES);
  const testing::ParseRow required[] = {{"/etc/nerova/key.pem", "=/etc/nerova/key.pem"},
                                        {"/etc/nerova/none", "failed to access file"},
                                        {"/etc/nerova/locked", "failed to access file"},
                                        {"", "="}};
  testing::ExpectParses(Param(false, true), required);
  EXPECT_NE(
      capture_.Lines().find("Failed to access /etc/nerova/none: stat /etc/nerova/none: no such file or directory"),
      std::string::npos)
      << capture_.Lines();
  const testing::ParseRow any[] = {{"/etc/nerova/none", "=/etc/nerova/none"}};
  testing::ExpectParses(Param(false, false), any);
}

// Inside a HostProcess container the path is first re-rooted under the mount point.
TEST_F(FileParamFolders, SandboxRerooting) {
  ASSERT_TRUE(files_.Env().Set("CONTAINER_SANDBOX_MOUNT_POINT", "C:\\C\\abc"));
  files_.AddFile("C:/C/abc/etc/cni/net.d/10-nerova.conflist", 0644);
  const testing::ParseRow rows[] = {
      {"c:\\etc\\cni\\net.d\\10-nerova.conflist", "=C:/C/abc/etc/cni/net.d/10-nerova.conflist"},
      {"c:\\etc\\cni\\other", "failed to access file"}};
  testing::ExpectParses(Param(false, true), rows);
}

TEST(FileParam, Descriptions) {
  FileParam p;
  EXPECT_EQ(p.SchemaDescription(), "Path to file");
  p.mustExist = true;
  EXPECT_EQ(p.SchemaDescription(), "Path to file, which must exist");
  p.executable = true;
  EXPECT_EQ(p.SchemaDescription(),
            "Path to executable, which must exist. If not an absolute path, the directory containing this binary and "
            "the system path will be searched.");
}

// On the real file system: nothing beside the test binary has that name, so the program is
// found on PATH; a real file that must exist passes, a missing one fails.
TEST(FileParam, RealFolderAndPath) {
  tests::TempDir dir;
  const std::string program = dir.Write("bin/nerova-test-plugin", "#!/bin/sh\n").string();
  ::chmod(program.c_str(), 0755);
  platform::os::FakeEnv env({{"PATH", (dir / "bin").string()}});
  const platform::os::SystemHostFiles files(env);

  FileParam executable = testing::Named<FileParam>("P");
  executable.executable = true;
  executable.mustExist = true;
  executable.files = &files;
  const testing::ParseRow rows[] = {{"nerova-test-plugin", std::string_view()},
                                    {"nerova-no-such-plugin", "missing file"}};
  NEROVA_ASSERT_OK_AND_ASSIGN(auto found, executable.Parse(rows[0].raw));
  EXPECT_EQ(std::get<std::string>(found), program);
  testing::ExpectParses(executable, std::span(rows).subspan(1));

  FileParam required = testing::Named<FileParam>("P");
  required.mustExist = true;
  required.files = &files;
  EXPECT_TRUE(required.Parse(program));
  EXPECT_FALSE(required.Parse((dir / "missing").string()));
}

}  // namespace
}  // namespace nerova::tovak::config
