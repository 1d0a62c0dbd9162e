#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace nerova {
namespace {

using tests::RunProcess;

// The built executable prints its build information and rejects unknown commands.
TEST(NerovaWindows, VersionAndUnknownCommand) {
  auto version = RunProcess({NEROVA_WINDOWS_BINARY, "version"});
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->exitCode, 0);
  EXPECT_EQ(version->out.rfind("Version:      ", 0), 0u) << version->out;
  EXPECT_NE(version->out.find("\nBuild date:   "), std::string::npos);
  EXPECT_NE(version->out.find("\nGit commit:   "), std::string::npos);

  auto bad = RunProcess({NEROVA_WINDOWS_BINARY, "frobnicate"});
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_EQ(bad->exitCode, 1);
  EXPECT_EQ(bad->err, "Error: unknown command \"frobnicate\" for \"nerova-windows\"\n");
}

// No command, the help command and the help flags print the command list; a word after a
// command that takes none is an unknown command of that command.
TEST(NerovaWindows, HelpAndExtraWords) {
  constexpr std::string_view kUsage =
      "Nerova Windows\n"
      "\n"
      "Usage:\n"
      "  nerova-windows [command]\n"
      "\n"
      "Available Commands:\n"
      "  version     Print version information\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}}) {
    std::vector<std::string> argv{NEROVA_WINDOWS_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
    auto run = RunProcess(argv);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exitCode, 0);
    EXPECT_EQ(run->out, kUsage);
  }
  auto extra = RunProcess({NEROVA_WINDOWS_BINARY, "version", "now"});
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->exitCode, 1);
  EXPECT_EQ(extra->err, "Error: unknown command \"now\" for \"nerova-windows version\"\n");
}

// With the early log level at debug the executable names the allocator it runs on, in a debug
// line ahead of the command's own output; at any other level, or unset, it says nothing.
TEST(NerovaWindows, StartupLineNamesTheAllocator) {
  const std::string allocator = NEROVA_MIMALLOC_LINKED ? "mimalloc 2." : "glibc ";
  for (const std::string level : {"debug", "TRACE"}) {
    SCOPED_TRACE(level);
    auto run = RunProcess({NEROVA_WINDOWS_BINARY, "version"}, {.env = {"NEROVA_STARTUP_LOGLEVEL=" + level}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exitCode, 0);
    EXPECT_NE(run->err.find("level=debug msg=\"Memory allocator: " + allocator), std::string::npos) << run->err;
    EXPECT_EQ(run->out.rfind("Version:      ", 0), 0u) << run->out;
  }
  for (const std::string level : {"info", "loud", ""}) {
    SCOPED_TRACE(level);
    auto run = RunProcess({NEROVA_WINDOWS_BINARY, "version"}, {.env = {"NEROVA_STARTUP_LOGLEVEL=" + level}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exitCode, 0);
    EXPECT_EQ(run->err, "");
  }
}

}  // namespace
}  // namespace nerova
