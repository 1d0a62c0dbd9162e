// The agent's logging, run as its own process, and its run-time tuning.

#include "tovak/daemon/logging.h"

#include "lib/prometheus/registry.h"
#include "platform/os/env.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tovak/config/config.h"
#include "tovak/daemon/text_testing.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace nerova::tovak::daemon {
namespace {

namespace log = platform::log;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using texttesting::Has;

// The two counters are registered once, with their help texts, and count.
TEST(RegisterLogMetrics, TwoCountersOnce) {
  const LogMetrics& metrics = RegisterLogMetrics();
  EXPECT_EQ(&RegisterLogMetrics(), &metrics);
  metrics.logErrors->Inc();
  const std::string scrape = prometheus::ProcessRegistry().Scrape();
  EXPECT_TRUE(Has(scrape, "# HELP tovak_logs_dropped Number of logs dropped because the output stream was blocked.\n"))
      << scrape;
  EXPECT_TRUE(Has(scrape, "# HELP tovak_log_errors Number of errors encountered while logging.\n")) << scrape;
  EXPECT_TRUE(Has(scrape, "tovak_log_errors 1\n")) << scrape;
  EXPECT_TRUE(Has(scrape, "tovak_logs_dropped 0\n")) << scrape;
}

TEST(LogFileDir, TextBeforeTheLastForwardSlash) {
  EXPECT_EQ(LogFileDir("/var/log/nerova/tovak.log"), "/var/log/nerova");
  EXPECT_EQ(LogFileDir("/var//log/./nerova/tovak.log"), "/var/log/nerova");
  EXPECT_EQ(LogFileDir("tovak.log"), ".");
  EXPECT_EQ(LogFileDir("/tovak.log"), "/");
  EXPECT_EQ(LogFileDir("C:\\logs\\tovak.log"), ".") << "backslashes are no separators here";
}

// The screen, the file or both, as the severities and the path ask; a missing folder is made.
TEST(ConfigureLogging, ScreenFileOrBoth) {
  struct Case {
    std::string name;
    std::string screen;
    std::string file;
    bool pathSet;
    bool wantScreen;
    bool wantFile;
  };
  const std::vector<Case> cases = {
      {"both", "INFO", "INFO", true, true, true},
      {"file only", "none", "INFO", true, false, true},
      {"screen only", "INFO", "none", true, true, false},
      {"no path", "INFO", "INFO", false, true, false},
  };
  for (const Case& c : cases) {
    tests::TempDir dir;
    const std::filesystem::path path = dir / "made" / "below" / "tovak.log";
    auto run = tests::RunProcess(
        {NEROVA_DAEMON_CHILD, "logging"},
        {.env = {"TOVAK_LOGSEVERITYSCREEN=" + c.screen, "TOVAK_LOGSEVERITYFILE=" + c.file,
                 "TOVAK_LOGFILEPATH=" + (c.pathSet ? path.string() : std::string("none"))}});
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exitCode, 0) << c.name << ": " << run->err;
    EXPECT_EQ(Has(run->out, "An info line"), c.wantScreen) << c.name << ": " << run->out;
    EXPECT_EQ(Has(run->out, "Last line"), c.wantScreen) << c.name;
    EXPECT_EQ(std::filesystem::exists(path), c.wantFile) << c.name;
    if (c.wantFile) {
      const std::string file = ReadFile(path);
      EXPECT_TRUE(Has(file, "An info line")) << c.name << ": " << file;
      EXPECT_TRUE(Has(file, "Last line")) << c.name << ": " << file;
      EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                std::filesystem::perms(0644))
          << c.name;
    }
    EXPECT_FALSE(Has(run->out, "A debug line")) << c.name;
  }
}

// The file is appended to, never truncated.
TEST(ConfigureLogging, AppendsToTheFile) {
  tests::TempDir dir;
  const std::filesystem::path path = dir / "tovak.log";
  std::ofstream(path) << "earlier line\n";
  auto run = tests::RunProcess({NEROVA_DAEMON_CHILD, "logging"}, {.env = {"TOVAK_LOGFILEPATH=" + path.string()}});
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exitCode, 0) << run->err;
  const std::string file = ReadFile(path);
  EXPECT_EQ(file.rfind("earlier line\n", 0), 0u) << file;
  EXPECT_TRUE(Has(file, "Last line")) << file;
}

// A file that cannot be opened, or a folder that cannot be made, ends the process with 1 and
// its fatal line on the screen.
TEST(ConfigureLogging, UnusableFileIsFatal) {
  tests::TempDir dir;
  std::filesystem::create_directories(dir / "a-folder");
  std::ofstream(dir / "a-file") << "x";
  struct Case {
    std::filesystem::path path;
    std::string want;
  };
  for (const Case& c : {Case{dir / "a-folder", "Failed to open log file."},
                        Case{dir / "a-file" / "tovak.log", "Failed to create log file directory."}}) {
    auto run = tests::RunProcess({NEROVA_DAEMON_CHILD, "logging"}, {.env = {"TOVAK_LOGFILEPATH=" + c.path.string()}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exitCode, 1) << c.want << ": " << run->out << run->err;
    EXPECT_TRUE(Has(run->out, c.want)) << run->out;
    EXPECT_TRUE(Has(run->out, "file=\"" + c.path.string() + "\"")) << run->out;
    EXPECT_FALSE(Has(run->out, "An info line")) << run->out;
  }
}

// A syslog level of DEBUG raises the logger's level, but no destination writes debug lines.
TEST(ConfigureLogging, SyslogDebugWritesNoDebugLine) {
  tests::TempDir dir;
  const std::filesystem::path path = dir / "tovak.log";
  auto run = tests::RunProcess({NEROVA_DAEMON_CHILD, "logging"},
                               {.env = {"TOVAK_LOGSEVERITYSYS=DEBUG", "TOVAK_LOGFILEPATH=" + path.string()}});
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exitCode, 0) << run->err;
  const std::string file = ReadFile(path);
  EXPECT_TRUE(Has(file, "An info line")) << file;
  EXPECT_FALSE(Has(file, "A debug line")) << file;
  EXPECT_FALSE(Has(run->out, "A debug line")) << run->out;
  // At DEBUG on the screen the same line is written.
  auto debug = tests::RunProcess({NEROVA_DAEMON_CHILD, "logging"},
                                 {.env = {"TOVAK_LOGSEVERITYSCREEN=DEBUG", "TOVAK_LOGFILEPATH=none"}});
  ASSERT_TRUE(debug) << debug.error();
  EXPECT_TRUE(Has(debug->out, "A debug line")) << debug->out;
}

// The child's screen is a pipe the test reads only once the file shows that the child has
// got going; returns what the screen received.
struct Stalled {
  std::string screen;
  int exitCode = -1;
};
Stalled RunWithStalledScreen(const std::filesystem::path& file, bool dropping, int lines) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  env.push_back("TOVAK_LOGFILEPATH=" + file.string());
  env.push_back(std::string("TOVAK_DEBUGDISABLELOGDROPPING=") + (dropping ? "false" : "true"));
  std::vector<char*> envp;
  for (std::string& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::string count = std::to_string(lines);
  std::vector<std::string> args = {NEROVA_DAEMON_CHILD, "logging", count};
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // With dropping, the file gets every line while nobody reads the screen; without, the
  // file can only get ahead by what the pipe and the screen's queue hold.
  const std::string waitFor = dropping ? "Last line" : "n=20\n";
  while (!Has(ReadFile(file), waitFor)) {
    std::this_thread::yield();
  }
  Stalled out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n <= 0) {
      break;
    }
    out.screen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// A stalled screen makes the logging calls wait when dropping is disabled (every line
// reaches it), and drops lines otherwise.
TEST(ConfigureLogging, StalledScreenBlocksWhenDroppingIsDisabled) {
  constexpr int kLines = 400;  // 800 KB, far more than the pipe and the queue hold
  tests::TempDir dir;
  const Stalled blocked = RunWithStalledScreen(dir / "blocked.log", false, kLines);
  EXPECT_EQ(blocked.exitCode, 0);
  EXPECT_FALSE(Has(blocked.screen, "dropped")) << blocked.screen.substr(0, 300);
  EXPECT_TRUE(Has(blocked.screen, "n=" + std::to_string(kLines - 1) + "\n"));
  EXPECT_TRUE(Has(blocked.screen, "Last line"));

  const Stalled dropped = RunWithStalledScreen(dir / "dropped.log", true, kLines);
  EXPECT_EQ(dropped.exitCode, 0);
  EXPECT_TRUE(Has(dropped.screen, "... dropped ")) << dropped.screen.substr(0, 300);
}

// Run-time tuning: the configuration applies where the run time's own settings leave room.
TEST(TuneRuntime, MemoryLimitAndProcessors) {
  config::Config cfg = config::New();
  ASSERT_TRUE(cfg.UpdateFrom({{"GoMemoryLimitMB", "100"}, {"GoMaxProcs", "3"}, {"GoGCThreshold", "50"}},
                             config::Source::kEnvironmentVariable));
  {
    tests::LogCapture logs;
    RuntimeSettings settings;
    settings.processors = 8;
    platform::os::FakeEnv env;
    TuneRuntime(cfg, env, settings);
    EXPECT_EQ(settings.memoryLimitBytes, 104857600);
    EXPECT_EQ(settings.gcPercent, 50);
    EXPECT_EQ(settings.processors, 3);
    EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Setting memory limit from configuration."));
  }
  {
    // The run time's memory setting present: the limit stays and the processor step is skipped.
    tests::LogCapture logs;
    RuntimeSettings settings;
    settings.processors = 8;
    platform::os::FakeEnv env({{"GOMEMLIMIT", "1GiB"}, {"GOGC", "200"}});
    TuneRuntime(cfg, env, settings);
    EXPECT_EQ(settings.memoryLimitBytes, std::nullopt);
    EXPECT_EQ(settings.gcPercent, 200);
    EXPECT_EQ(settings.processors, 8);
    EXPECT_FALSE(logs.Logged(log::Level::kInfo, "Setting memory limit from configuration."));
  }
  {
    // GOMAXPROCS decides the count itself.
    RuntimeSettings settings;
    settings.processors = 8;
    platform::os::FakeEnv env({{"GOMAXPROCS", "2"}});
    TuneRuntime(cfg, env, settings);
    EXPECT_EQ(settings.processors, 2);
  }
}

TEST(TuneRuntime, NoCollectionAndNoLimitWarns) {
  config::Config cfg = config::New();
  ASSERT_TRUE(cfg.UpdateFrom({{"GoMemoryLimitMB", "-1"}, {"GoGCThreshold", "-1"}},
                             config::Source::kEnvironmentVariable));
  tests::LogCapture logs;
  RuntimeSettings settings;
  platform::os::FakeEnv env;
  TuneRuntime(cfg, env, settings);
  EXPECT_EQ(settings.gcPercent, -1);
  EXPECT_EQ(settings.memoryLimitBytes, std::nullopt);
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "GC is disabled and no memory limit is set.  Expect to run out of memory!"));
}

}  // namespace
}  // namespace nerova::tovak::daemon
