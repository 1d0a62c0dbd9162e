// The status and health commands as their users run them: their own processes, at the node's
// real paths inside a private mount namespace where they need them.

#include "cmd/nerova-windows/command_testing.h"
#include "tests/support/bird/bird_server.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace nerova {
namespace {

using ::testing::HasSubstr;

using windowstesting::Started;

// Runs the executable with words in a private mount namespace whose /var/run and /var/lib are
// the test's folders run and lib.
tests::ProcessResult RunAtNodePaths(const tests::TempDir& dir, const std::vector<std::string>& words,
                                    const std::string& extraMounts = "") {
  std::filesystem::create_directories(dir / "run");
  std::filesystem::create_directories(dir / "lib");
  std::string script = "mount --bind \"$1\" /var/run && mount --bind \"$2\" /var/lib && " + extraMounts +
                       "shift 2 && exec \"$@\"";
  std::vector<std::string> argv = {"unshare", "-m", "sh", "-c", script, "sh", (dir / "run").string(),
                                   (dir / "lib").string(), NEROVA_WINDOWS_BINARY};
  argv.insert(argv.end(), words.begin(), words.end());
  return Started(argv);
}

TEST(HealthCommand, NoFlagAndBadHealthPort) {
  auto none = Started({NEROVA_WINDOWS_BINARY, "component", "node", "health"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.out,
            "nerova/node check error: must specify at least one of -bird-live, -bird6-live, -tovak-live, -bird, "
            "-bird6, or -tovak\n");
  // The addresses are read at start, whatever command runs.
  auto bad = Started({NEROVA_WINDOWS_BINARY, "version"}, {.env = {"TOVAK_HEALTHPORT=90x"}});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_THAT(bad.err, HasSubstr("Failed to parse value for port \\\"90x\\\""));
}

TEST(StatusCommand, ReportWithoutNodeName) {
  auto run = Started({NEROVA_WINDOWS_BINARY, "component", "node", "status", "report"}, {.env = {"NODENAME="}});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("Status reporter failed"));
  EXPECT_THAT(run.err, HasSubstr("NODENAME environment is not set"));
}

TEST(StatusCommand, ShowWithoutDaemonPrintsSixErrorLines) {
  NEROVA_REQUIRE_MOUNT_NAMESPACE();
  tests::TempDir dir;
  auto run = RunAtNodePaths(dir, {"component", "node", "status", "show"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto line = [](const std::string& what, const std::string& v) {
    const std::string socket = v == "4" ? "bird.ctl" : "bird6.ctl";
    return "Error getting " + what + ": Error querying BIRD: unable to connect to BIRDv" + v +
           " socket: dial unix /var/run/bird/" + socket + ": connect: No such file or directory\n";
  };
  EXPECT_EQ(run.out, line("birdStatus", "4") + line("bird BGP peers", "4") + line("birdRoutes", "4") + "\n\n" +
                         line("birdStatus", "6") + line("bird BGP peers", "6") + line("birdRoutes", "6") + "\n\n");
}

TEST(HealthCommand, BirdReadyAgainstARealDaemon) {
  NEROVA_REQUIRE_MOUNT_NAMESPACE();
  NEROVA_REQUIRE_BIRD_DAEMONS();
  tests::TempDir dir;
  auto daemons = tests::BirdDaemons::Start(dir / "daemons");
  ASSERT_TRUE(daemons) << daemons.error().Message();
  std::filesystem::create_directories(dir / "run" / "nerova");
  // No node name file: the check fails with the stat error.
  const std::string mountA = "mount --bind \"" + (*daemons)->DirA() + "\" /var/run/nerova && ";
  auto missing = RunAtNodePaths(dir, {"component", "node", "health", "--bird-ready"}, mountA);
  EXPECT_EQ(missing.exitCode, 1) << missing.err;
  EXPECT_EQ(missing.out,
            "nerova/node is not ready: BIRD is not ready: failed to stat() nodename file: stat "
            "/var/lib/nerova/nodename: No such file or directory\n");
  dir.Write("lib/nerova/nodename", "node-1");
  auto ready = RunAtNodePaths(dir, {"component", "node", "health", "--bird-ready", "--threshold-time=0s"}, mountA);
  EXPECT_EQ(ready.exitCode, 0) << ready.out << ready.err;
  EXPECT_EQ(ready.out, "");
  // BIRD6 is not running: its readiness fails, and only its line is printed.
  auto six = RunAtNodePaths(dir, {"component", "node", "health", "--bird-ready", "--bird6-ready"}, mountA);
  EXPECT_EQ(six.exitCode, 1);
  EXPECT_THAT(six.out, ::testing::StartsWith("nerova/node is not ready: BIRD6 is not ready: error querying BIRD: "
                                             "unable to connect to BIRDv6 socket: dial unix /var/run/bird/bird6.ctl"));
  EXPECT_EQ(std::count(six.out.begin(), six.out.end(), '\n'), 1);
}

}  // namespace
}  // namespace nerova
