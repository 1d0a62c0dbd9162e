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

}  // namespace
}  // namespace nerova
