#include "node/pkg/state/shutdown.h"

#include "lib/std/errors/panic.h"
#include "node/pkg/state/state.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nerova::node::state {
namespace {

using platform::os::FakeEnv;

class HostpathInit : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Path().string();
    SetPathsForTest({.libDir = root_ + "/lib/nerova/",
                     .runDir = root_ + "/run/nerova/",
                     .logDir = root_ + "/log/nerova/",
                     .cniLogDir = root_ + "/log/nerova/cni"});
  }
  void TearDown() override { SetPathsForTest({}); }

  // A chown that records "path uid gid" and fails for the path named failAt.
  ChownFunc Recorder(std::string failAt = "") {
    return [this, failAt](std::string_view path, int uid, int gid) -> Result<void> {
      calls_.push_back(std::string(path) + " " + std::to_string(uid) + " " + std::to_string(gid));
      if (path == failAt) {
        return Error::New("refused");
      }
      return Ok();
    };
  }

  // The message of the panic the run ends with, or "" when it does not panic.
  std::string PanicOf(const FakeEnv& env, const ChownFunc& chown) {
    try {
      RunHostpathInit(env, chown);
    } catch (const Panic& panic) {
      return panic.Message();
    }
    return "";
  }

  tests::TempDir dir_;
  std::string root_;
  std::vector<std::string> calls_;
};

// The folders are made with mode 0700 and given to the user, the log folder's parent instead of
// itself, then everything under the CNI log folder, itself first, in name order; the group stays.
TEST_F(HostpathInit, GivesEveryFolderToTheUser) {
  std::filesystem::create_directories(root_ + "/log/nerova/cni/a");
  dir_.Write("log/nerova/cni/b.log", "x");
  dir_.Write("log/nerova/cni/a/x.log", "x");
  RunHostpathInit(FakeEnv({{"NODE_USER_ID", "1234"}}), Recorder());
  const std::string cni = root_ + "/log/nerova/cni";
  EXPECT_EQ(calls_, (std::vector<std::string>{root_ + "/lib/nerova/ 1234 -1", root_ + "/run/nerova/ 1234 -1",
                                              root_ + "/log/nerova/ 1234 -1", cni + " 1234 -1", cni + "/a 1234 -1",
                                              cni + "/a/x.log 1234 -1", cni + "/b.log 1234 -1"}));
  for (const char* made : {"/lib/nerova", "/run/nerova"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root_ + made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  for (const FakeEnv& env : {FakeEnv(), FakeEnv({{"NODE_USER_ID", ""}})}) {
    calls_.clear();
    RunHostpathInit(env, Recorder());
    EXPECT_EQ(calls_.front(), root_ + "/lib/nerova/ 1000 -1") << "the user ID 1000 when none is given";
  }
}

// Each failure ends the command at once with a panic-level line naming it.
TEST_F(HostpathInit, StopsAtTheFirstFailure) {
  tests::LogCapture logs;
  EXPECT_EQ(PanicOf(FakeEnv({{"NODE_USER_ID", "abc"}}), Recorder()), "Failed to parse value for UID abc");
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(logs.Logged(platform::log::Level::kPanic, "Failed to parse value for UID abc"));

  EXPECT_EQ(PanicOf(FakeEnv(), Recorder(root_ + "/run/nerova/")), "Unable to chown " + root_ + "/run/nerova/");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/log")) << "nothing made after the failure";

  calls_.clear();
  dir_.Write("log/nerova/cni/b.log", "x");
  const std::string file = root_ + "/log/nerova/cni/b.log";
  EXPECT_EQ(PanicOf(FakeEnv(), Recorder(file)),
            "Unable to chown cni log file: unable to chown " + file + ": refused");

  std::filesystem::remove_all(root_ + "/run");
  dir_.Write("run/nerova", "a file where the folder goes");
  EXPECT_EQ(PanicOf(FakeEnv(), Recorder()), "Unable to create directory " + root_ + "/run/nerova/");
}

// Without a chown of its own the command meets the platform's, which fails as on Windows: the
// first folder is made, then the command ends.
TEST_F(HostpathInit, EndsAtTheFirstOwnershipChangeAsOnWindows) {
  tests::LogCapture logs;
  EXPECT_EQ(PanicOf(FakeEnv(), {}), "Unable to chown " + root_ + "/lib/nerova/");
  EXPECT_EQ(logs.Count(platform::log::Level::kPanic, "Unable to chown " + root_ + "/lib/nerova/",
                       "error=chown " + root_ + "/lib/nerova/: not supported by windows"),
            1u);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/lib/nerova"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/run"));
}

}  // namespace
}  // namespace nerova::node::state
