#include "node/pkg/state/state.h"

#include "lib/std/clock/fake_clock.h"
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

namespace log = platform::log;
using platform::os::FakeEnv;
using platform::os::FakeHostName;
using Level = log::Level;

// What the test's exit hook throws, so a Terminate unwinds back into the test.
struct Terminated {
  int code;
};

class NodeState : public ::testing::Test {
 protected:
  void SetUp() override {
    SetExitHookForTest([](int code) { throw Terminated{code}; });
  }
  void TearDown() override {
    SetExitHookForTest(nullptr);
    SetPathsForTest({});
  }

  mode_t ModeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  tests::TempDir dir_;
};

// The fixed paths are the system's, "c:\..." ones included (relative names on this host).
TEST_F(NodeState, FixedPathsHoldTheSystemsValues) {
  const FixedPaths paths;
  EXPECT_EQ(paths.nodenameFile, "c:\\NerovaWindows\\nodename");
  EXPECT_EQ(paths.shutdownTimestampFile, "c:\\NerovaWindows\\shutdownTS");
  EXPECT_EQ(paths.libDir, "/var/lib/nerova/");
  EXPECT_EQ(paths.runDir, "/var/run/nerova/");
  EXPECT_EQ(paths.logDir, "/var/log/nerova/");
  EXPECT_EQ(paths.cniLogDir, "/var/log/nerova/cni");
}

// The first source with a non-empty name wins; only HOSTNAME and the host's name are lower-cased,
// and the stored name is taken whole, a line feed included.
TEST_F(NodeState, DetermineNodeNameTakesTheFirstSource) {
  const std::string file = (dir_ / "nodename").string();
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> stored;  // the node name file's content, when there is one
    std::string host;
    std::string expected;
    std::string logged;  // the info line naming the source
  };
  const std::vector<Row> rows = {
      {"NODENAME trimmed, case kept", {{"NODENAME", " Node-A \t"}, {"HOSTNAME", "other"}}, "stored", "host",
       "Node-A", "Using NODENAME environment for node name Node-A"},
      {"stored name untrimmed", {{"NODENAME", "  "}, {"HOSTNAME", "other"}}, "node-a\n", "host", "node-a\n",
       "Using stored node name node-a\n from " + file},
      {"empty file counts as absent", {{"HOSTNAME", " Node-A "}}, "", "host", "node-a",
       "Using HOSTNAME environment (lowercase) for node name node-a"},
      {"no file, HOSTNAME", {{"HOSTNAME", "Node-B"}}, std::nullopt, "host", "node-b",
       "Using HOSTNAME environment (lowercase) for node name node-b"},
      {"host name", {}, std::nullopt, " Node-1\n", "node-1", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(file);
    if (row.stored) {
      dir_.Write("nodename", *row.stored);
    }
    FakeEnv env;
    ASSERT_TRUE(env.Set("NEROVA_NODENAME_FILE", file));
    for (const auto& [name, value] : row.env) {
      ASSERT_TRUE(env.Set(name, value));
    }
    tests::LogCapture logs;
    EXPECT_EQ(DetermineNodeName(env, FakeHostName(row.host)), row.expected);
    if (!row.logged.empty()) {
      EXPECT_TRUE(logs.Logged(Level::kInfo, row.logged));
    } else {
      EXPECT_TRUE(logs.Logged(Level::kWarning,
                              "Using auto-detected node name. It is recommended that an explicit value is supplied "
                              "using the NODENAME environment variable."));
    }
    EXPECT_TRUE(logs.Logged(Level::kInfo, "Determined node name: " + row.expected));
  }
}

// Without any name, a failing host name ends the process through Terminate.
TEST_F(NodeState, NoNameAtAllTerminates) {
  tests::LogCapture logs;
  FakeEnv env({{"NEROVA_NODENAME_FILE", (dir_ / "absent").string()}});
  EXPECT_THROW(DetermineNodeName(env, FakeHostName(Error::New("no name"))), Terminated);
  EXPECT_EQ(logs.Count(Level::kError, "Unable to determine hostname", "error=no name"), 1u);
  EXPECT_TRUE(logs.Logged(Level::kWarning, "Terminating"));
}

// A missing file is no name; one that is there but cannot be read ends the process.
TEST_F(NodeState, NodenameFromFile) {
  tests::LogCapture logs;
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(NodenameFromFile(FakeEnv({{"NEROVA_NODENAME_FILE", missing}})), "");
  EXPECT_TRUE(logs.Logged(Level::kDebug, "File does not exist: " + missing));

  const std::string folder = (dir_ / "folder").string();
  std::filesystem::create_directory(folder);
  try {
    NodenameFromFile(FakeEnv({{"NEROVA_NODENAME_FILE", folder}}));
    ADD_FAILURE() << "no Terminate";
  } catch (const Terminated& t) {
    EXPECT_EQ(t.code, 1);
  }
  EXPECT_TRUE(logs.Logged(Level::kError, "Failed to read " + folder));
  EXPECT_TRUE(logs.Logged(Level::kWarning, "Terminating"));
}

// The real exit hook ends the process with 1 after "Terminating".
TEST(NodeStateDeathTest, TerminateExitsWithOne) {
  tests::TempDir dir;
  const std::string folder = dir.Path().string();
  EXPECT_EXIT(NodenameFromFile(FakeEnv({{"NEROVA_NODENAME_FILE", folder}})), ::testing::ExitedWithCode(1),
              "Failed to read .*\n.*Terminating");
}

// The name is written whole, without a line feed, mode 0644, replacing what was there; a file
// that cannot be written ends the process.
TEST_F(NodeState, WriteNodeConfig) {
  tests::LogCapture logs;
  const std::string file = (dir_ / "nodename").string();
  dir_.Write("nodename", "a much longer old name\n");
  ::chmod(file.c_str(), 0600);
  FakeEnv env({{"NEROVA_NODENAME_FILE", file}});
  WriteNodeConfig("node-a", env);
  EXPECT_EQ(tests::ReadFileOrEmpty(file), "node-a");
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_TRUE(logs.Logged(Level::kDebug, "Writing node-a to " + file));
  EXPECT_EQ(NodenameFromFile(env), "node-a");

  const std::string nowhere = (dir_ / "no-folder/nodename").string();
  EXPECT_THROW(WriteNodeConfig("node-a", FakeEnv({{"NEROVA_NODENAME_FILE", nowhere}})), Terminated);
  EXPECT_TRUE(logs.Logged(Level::kError, "Unable to write to " + nowhere));

  // Without the variable, the path in use.
  SetPathsForTest({.nodenameFile = (dir_ / "default-name").string()});
  WriteNodeConfig("node-b", FakeEnv());
  EXPECT_EQ(tests::ReadFileOrEmpty(dir_ / "default-name"), "node-b");
}

// The timestamp is the clock's UTC time to the second, mode 0644; removing it logs its content,
// and removing no file is a silent success.
TEST_F(NodeState, ShutdownTimestampFile) {
  tests::LogCapture logs;
  const std::string file = (dir_ / "shutdownTS").string();
  FakeEnv env({{"NEROVA_SHUTDOWN_TIMESTAMP_FILE", file}});
  stdx::clock::FakeClock clock;
  clock.Advance(std::chrono::milliseconds(61'500));
  ASSERT_TRUE(SaveShutdownTimestamp(env, clock));
  EXPECT_EQ(tests::ReadFileOrEmpty(file), "2024-01-01T00:01:01Z");
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_TRUE(logs.Logged(Level::kInfo, "Writing shutdown timestamp 2024-01-01T00:01:01Z to " + file));

  ASSERT_TRUE(RemoveShutdownTimestampFile(env));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(logs.Count(Level::kInfo, "removed shutdown timestamp", "timestamp=\"2024-01-01T00:01:01Z\""), 1u);

  const size_t before = logs.Lines().size();
  EXPECT_TRUE(RemoveShutdownTimestampFile(env));
  EXPECT_EQ(logs.Lines().size(), before) << "no file: nothing logged";

  // A folder in its place: not readable, but removable when empty; kept, with an error, when not.
  std::filesystem::create_directories(dir_ / "shutdownTS/inner");
  auto kept = RemoveShutdownTimestampFile(env);
  EXPECT_FALSE(kept);
  EXPECT_TRUE(logs.Logged(Level::kError, "Failed to read " + file));
  EXPECT_TRUE(logs.Logged(Level::kError, "Failed to remove " + file));
  std::filesystem::remove(dir_ / "shutdownTS/inner");
  EXPECT_TRUE(RemoveShutdownTimestampFile(env));
  EXPECT_EQ(logs.Count(Level::kInfo, "removed shutdown timestamp"), 2u) << "the second without the field";

  const std::string nowhere = (dir_ / "no-folder/ts").string();
  auto failed = SaveShutdownTimestamp(FakeEnv({{"NEROVA_SHUTDOWN_TIMESTAMP_FILE", nowhere}}), clock);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(logs.Logged(Level::kError, "Unable to write to " + nowhere));
}

// The address family tests.
TEST(AddressTexts, FamilyOfEachText) {
  struct Row {
    std::string text;
    bool v4;
    bool v6;
  };
  const std::vector<Row> rows = {
      {"10.0.0.1", true, false},  {"::ffff:10.0.0.1", true, false}, {"fd00::1", false, true},
      {"::", false, true},        {"10.0.0.300", false, false},     {"", false, false},
      {"fe80::1%eth0", false, false}, {" 10.0.0.1", false, false},  {"::10.0.0.1", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(IsIPv4String(row.text), row.v4);
    EXPECT_EQ(IsIPv6String(row.text), row.v6);
  }
}

// The early log level: a level name in any case, info for none, info with an error for a bad one.
TEST(ConfigureLogging, SetsTheEarlyLevel) {
  struct Row {
    std::string value;
    Level level;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"", Level::kInfo, false},          {"DEBUG", Level::kDebug, false}, {"warn", Level::kWarning, false},
      {"Trace", Level::kTrace, false},    {"bogus", Level::kInfo, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    tests::LogCapture logs;
    ConfigureLogging(FakeEnv({{"NEROVA_STARTUP_LOGLEVEL", row.value}}));
    EXPECT_EQ(log::GetLevel(), row.level);
    EXPECT_EQ(logs.Logged(Level::kError, "Failed to parse log level, defaulting to info."), row.refused);
    // Written at info level, so only a level that admits it shows it.
    EXPECT_EQ(logs.Logged(Level::kInfo, "Early log level set to " + std::string(log::LevelName(row.level))),
              row.level >= Level::kInfo);
  }
}

}  // namespace
}  // namespace nerova::node::state
