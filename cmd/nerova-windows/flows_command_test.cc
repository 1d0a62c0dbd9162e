// The flows command as its users run it: the real binary in a private mount namespace whose
// /var/run is a folder of the test, fed by the agent's socket reporter.
#include "lumivale/pkg/server/server.h"
#include "node/pkg/flows/flows_testing.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tovak/collector/local/socket_reporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace nerova::cmd::nerova_windows {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace flowtests = node::flows::testing;

class FlowsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_MOUNT_NAMESPACE();
    fs::create_directories(nerovaRun_);
    // Every folder above the socket folder may be searched, so only its own mode keeps others out.
    for (const fs::path& p : {tmp_.Path(), tmp_.Path() / "run", nerovaRun_}) {
      fs::permissions(p, fs::perms(0755));
    }
  }

  Result<std::unique_ptr<tests::StartedProcess>> Start(const std::string& num) {
    return tests::StartedProcess::Start(
        tests::InMountNamespace({{.source = tmp_.Path() / "run", .target = "/var/run"}},
                                {NEROVA_WINDOWS_BINARY, "component", "node", "flows", "-n", num}));
  }
  // Waits until the viewer serves its socket; false (with a failure) when it ended first.
  bool WaitForSocket(tests::StartedProcess& viewer) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(fs::symlink_status(socket_))) {
      if (viewer.Exited() || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the viewer never served its socket: " << viewer.Err();
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }
  // Waits until the viewer has printed want (and fails when it printed anything else).
  void WaitForOutput(tests::StartedProcess& viewer, const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (std::string out = viewer.Out(); out != want; out = viewer.Out()) {
      ASSERT_TRUE(want.starts_with(out)) << out;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "printed only: " << out << viewer.Err();
      std::this_thread::yield();
    }
  }

  tests::TempDir tmp_;
  fs::path nerovaRun_ = tmp_.Path() / "run/nerova";
  fs::path flowsDir_ = nerovaRun_ / "flows";
  fs::path socket_ = flowsDir_ / "flows.sock";
};

// A count of 1: the delivered flow in the exact format and nothing else on standard output,
// the log lines on standard error, status 0, and no socket left.
TEST_F(FlowsCommandTest, CountOfOne) {
  NEROVA_ASSERT_OK_AND_ASSIGN(auto viewer, Start("1"));
  ASSERT_TRUE(WaitForSocket(*viewer));
  tovak::collector::local::LocalSocketReporter reporter(flowsDir_.string(), ::geteuid());
  ASSERT_NO_FATAL_FAILURE(flowtests::StartReporter(reporter));
  const auto batch = flowtests::Batch(1, 1740830400);
  ASSERT_OK(reporter.Report(std::any(batch)));
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult run, viewer->Wait());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, flowtests::Printed(*batch));
  EXPECT_NE(run.err.find("Running local server"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
}

// A negative count prints batch after batch until SIGINT; then the socket is removed and the
// status is 0.
TEST_F(FlowsCommandTest, WatchesUntilInterrupted) {
  NEROVA_ASSERT_OK_AND_ASSIGN(auto viewer, Start("-1"));
  ASSERT_TRUE(WaitForSocket(*viewer));
  tovak::collector::local::LocalSocketReporter reporter(flowsDir_.string(), ::geteuid());
  ASSERT_NO_FATAL_FAILURE(flowtests::StartReporter(reporter));
  const auto first = flowtests::Batch(2, 1740830400);
  const auto second = flowtests::Batch(3, 1740830500);
  ASSERT_OK(reporter.Report(std::any(first)));
  ASSERT_NO_FATAL_FAILURE(WaitForOutput(*viewer, flowtests::Printed(*first)));
  ASSERT_OK(reporter.Report(std::any(second)));
  ASSERT_NO_FATAL_FAILURE(WaitForOutput(*viewer, flowtests::Printed(*first) + flowtests::Printed(*second)));
  EXPECT_FALSE(viewer->Exited()) << "still watching";

  viewer->Signal(SIGINT);
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult run, viewer->Wait());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, flowtests::Printed(*first) + flowtests::Printed(*second));
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
}

// SIGTERM ends a watch the same way.
TEST_F(FlowsCommandTest, TerminatedWhileWatching) {
  NEROVA_ASSERT_OK_AND_ASSIGN(auto viewer, Start("5"));
  ASSERT_TRUE(WaitForSocket(*viewer));
  viewer->Signal(SIGTERM);
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult run, viewer->Wait());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
}

// A socket folder path that is a regular file: the server cannot start, its error is on
// standard error, nothing is printed, and the status is 1.
TEST_F(FlowsCommandTest, SocketFolderThatIsAFile) {
  std::ofstream(flowsDir_) << "not a folder";
  NEROVA_ASSERT_OK_AND_ASSIGN(auto viewer, Start("1"));
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult run, viewer->Wait());
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("level=error msg=\"Failed to start local flow server\" error="), std::string::npos)
      << run.err;
}

// The socket folder is the owner's alone: a sender running as another user reaches the folder
// above it but cannot connect.
TEST_F(FlowsCommandTest, OtherUsersCannotSend) {
  NEROVA_ASSERT_OK_AND_ASSIGN(auto viewer, Start("-1"));
  ASSERT_TRUE(WaitForSocket(*viewer));
  struct stat st {};
  ASSERT_EQ(::stat(flowsDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string sender =
      "import os, socket, sys\n"
      "os.stat(sys.argv[1])\n"
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
      "try:\n"
      "    s.connect(sys.argv[2])\n"
      "except PermissionError as e:\n"
      "    print('refused:', e.strerror)\n"
      "    sys.exit(3)\n"
      "print('connected')\n";
  auto run = tests::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                "-c", sender, nerovaRun_.string(), socket_.string()});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exitCode, 3) << run->out << run->err;
  EXPECT_EQ(run->out, "refused: Permission denied\n") << run->err;

  viewer->Signal(SIGINT);
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult ended, viewer->Wait());
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  EXPECT_EQ(ended.out, "");
}

}  // namespace
}  // namespace nerova::cmd::nerova_windows
