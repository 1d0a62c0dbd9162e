// The hostpath-init command as its users meet it: up to its abort.

#include "cmd/nerova-windows/commands.h"
#include "cmd/nerova-windows/entry.h"
#include "node/pkg/state/state.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace nerova::cmd::nerova_windows {
namespace {

// hostpath-init makes the first folder, fails to give it away as Windows does, and aborts after
// its panic line; nothing after that step is made.
TEST(HostpathInitCommand, AbortsAfterItsPanicLine) {
  tests::TempDir dir;
  const std::string root = dir.Path().string();
  node::state::SetPathsForTest({.libDir = root + "/var/lib/nerova/",
                                .runDir = root + "/var/run/nerova/",
                                .logDir = root + "/var/log/nerova/",
                                .cniLogDir = root + "/var/log/nerova/cni"});
  const char* argv[] = {"nerova-windows", "component", "node", "hostpath-init"};
  EXPECT_EXIT(Main(4, argv, DefaultSlots()), ::testing::KilledBySignal(SIGABRT),
              "\\[PANIC\\].*Unable to chown " + root + "/var/lib/nerova/ error=chown " + root +
                  "/var/lib/nerova/: not supported by windows");
  node::state::SetPathsForTest({});
  struct stat st {};
  ASSERT_EQ(::stat((root + "/var/lib/nerova").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(root + "/var/run"));
}

// The real command at its real paths, in a private mount namespace whose /var/lib, /var/run and
// /var/log are folders of the test: it makes /var/lib/nerova/ (mode 0700), fails to give it away
// as Windows does, and aborts after its panic line.
TEST(HostpathInitCommand, TheCommandAtItsOwnPaths) {
  NEROVA_REQUIRE_MOUNT_NAMESPACE();
  tests::TempDir dir;
  for (const char* name : {"lib", "run", "log"}) {
    std::filesystem::create_directory(dir / name);
  }
  auto run = tests::RunProcess(tests::InMountNamespace({{.source = dir / "lib", .target = "/var/lib"},
                                                        {.source = dir / "run", .target = "/var/run"},
                                                        {.source = dir / "log", .target = "/var/log"}},
                                                       {NEROVA_WINDOWS_BINARY, "component", "node", "hostpath-init"}),
                               {.env = {"NODE_USER_ID=1000"}, .workingDir = dir.Path().string()});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exitCode, 128 + SIGABRT) << run->err;
  EXPECT_NE(run->err.find("[PANIC]"), std::string::npos) << run->err;
  EXPECT_NE(run->err.find("hostpath-init/"), std::string::npos) << "the command's log component: " << run->err;
  EXPECT_NE(run->err.find("Unable to chown /var/lib/nerova/ error=chown /var/lib/nerova/: not supported by windows"),
            std::string::npos)
      << run->err;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "lib/nerova").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir / "run/nerova"));
  EXPECT_FALSE(std::filesystem::exists(dir / "log/nerova"));
}

}  // namespace
}  // namespace nerova::cmd::nerova_windows
