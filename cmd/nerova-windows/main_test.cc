#include <gtest/gtest.h>

#include "cmd/nerova-windows/command_testing.h"
#include "pkg/buildinfo/buildinfo.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace nerova {
namespace {

using tests::ProcessResult;
using tests::RunProcess;

using windowstesting::Started;

std::vector<std::string> Windows(std::vector<std::string> words) {
  words.insert(words.begin(), NEROVA_WINDOWS_BINARY);
  return words;
}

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
  EXPECT_EQ(bad->err, "Error: unknown command \"frobnicate\" for \"nerova-windows\"\n"
                      "Error: unknown command \"frobnicate\" for \"nerova-windows\"\n");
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
      "  component   Run Nerova components (internal use by the operator)\n"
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
  EXPECT_EQ(extra->err, "Error: unknown command \"now\" for \"nerova-windows version\"\n"
                        "Error: unknown command \"now\" for \"nerova-windows version\"\n");
}

// The three doors, in their order: a program named "nerova-ipam" or "nerova-ipam.exe" (after
// its last "/", "\" or drive colon, letter case counting) is the IPAM plugin whatever its words
// and CNI_COMMAND; otherwise a non-empty CNI_COMMAND makes it the CNI plugin; otherwise the
// words are a command line. A plugin without CNI_COMMAND writes its about text; with one and
// nothing else it refuses the command for the variables it misses; its flags stop at the first
// word that is not one.
TEST(NerovaWindows, EntryPicksTheComponent) {
  tests::TempDir dir;
  const std::string kVersions = "CNI protocol versions supported: 0.1.0, 0.2.0, 0.3.0, 0.3.1, 0.4.0, 1.0.0\n";
  const std::string kIpam = fmt::format("Nerova CNI IPAM {}\n", pkg::buildinfo::Version()) + kVersions;
  auto missing = [](std::string_view names) {
    return fmt::format("{{\n    \"code\": 4,\n    \"msg\": \"required env variables [{}] missing\"\n}}", names);
  };
  struct Row {
    std::string fileName;
    std::vector<std::string> words;
    std::vector<std::string> env;
    int exitCode;
    std::string outStart;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"nerova-ipam.exe", {"version"}, {}, 0, "", kIpam},
      {"nerova-ipam.exe", {}, {"CNI_COMMAND=ADD"}, 1, missing("CNI_CONTAINERID,CNI_NETNS,CNI_IFNAME,CNI_PATH"), ""},
      {"nerova-ipam", {"component", "node", "init"}, {"CNI_COMMAND=DEL"}, 1,
       missing("CNI_CONTAINERID,CNI_IFNAME,CNI_PATH"), ""},
      {"c:nerova-ipam.exe", {}, {}, 0, "", kIpam},
      {"bin\\nerova-ipam.exe", {}, {}, 0, "", kIpam},
      {"Nerova-IPAM.exe", {}, {"CNI_COMMAND=ADD"}, 1, missing("CNI_CONTAINERID,CNI_NETNS,CNI_IFNAME,CNI_PATH"), ""},
      {"nerova-ipam.EXE", {"version"}, {}, 0, "Version:", ""},
      {"nerova-windows.exe", {"version"}, {"CNI_COMMAND=VERSION"}, 0, "{\"cniVersion\":\"1.1.0\"", ""},
      {"nerova-windows.exe", {"version"}, {"CNI_COMMAND="}, 0, "Version:", ""},
      {"nerova-ipam.exe.old", {"version"}, {}, 0, "Version:", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fileName);
    const std::filesystem::path link = dir / row.fileName;
    std::error_code ec;
    std::filesystem::create_symlink(NEROVA_WINDOWS_BINARY, link, ec);
    ASSERT_FALSE(ec && ec != std::errc::file_exists) << ec.message();
    std::vector<std::string> argv{link.string()};
    argv.insert(argv.end(), row.words.begin(), row.words.end());
    ProcessResult run = Started(argv, {.env = row.env});
    EXPECT_EQ(run.exitCode, row.exitCode);
    EXPECT_EQ(run.err, row.err);
    EXPECT_TRUE(run.out.starts_with(row.outStart)) << run.out;
    EXPECT_EQ(run.out.empty(), row.outStart.empty()) << run.out;
  }
}

// Each leaf whose component is not built yet ends with 1 after its stub's line; both plugins
// run; what the tree
// refuses gets both lines; init sets its component and ends with 0.
TEST(NerovaWindows, LeavesAsTheyRunToday) {
  struct Row {
    std::vector<std::string> words;
    int exitCode;
    std::string out;
    std::string err;
  };
  auto stub = [](std::string_view slot) { return std::string(slot) + ": not part of this build yet\n"; };
  const std::string kVersions = "CNI protocol versions supported: 0.1.0, 0.2.0, 0.3.0, 0.3.1, 0.4.0, 1.0.0\n";
  auto refused = [](std::string_view message) {
    return "Error: " + std::string(message) + "\nError: " + std::string(message) + "\n";
  };
  const std::vector<Row> rows = {
      // "component tovak" runs the agent and "component confd" the template daemon: their own tests run them as processes.
      // "component cni install" runs the installer, whose own tests run it as a process.
      // flags after the plugins' words are theirs, unseen: the about text
      {{"component", "cni", "plugin", "-x", "--y"}, 0, "",
       fmt::format("Nerova CNI plugin {}\n{}", pkg::buildinfo::Version(), kVersions)},
      {{"component", "cni", "ipam", "-v", "--y"}, 0, "",
       fmt::format("Nerova CNI IPAM {}\n{}", pkg::buildinfo::Version(), kVersions)},
      {{"component", "node", "health", "--threshold-time=45s"}, 1,
       "nerova/node check error: must specify at least one of -bird-live, -bird6-live, -tovak-live, -bird, -bird6, "
       "or -tovak\n",
       ""},
      {{"component", "node", "flows"}, 1,
       "Specify --num (-n) with a positive number to fetch flows, or negative to watch\n", ""},
      {{"component", "node", "bpf", "-x", "--y"}, 1, "BPF commands not supported on Windows.\n", ""},
      {{"component", "node", "init"}, 0, "", ""},
      {{"component", "node", "init", "--best-effort"}, 0, "", ""},
      {{"component", "node", "status", "report", "-x"}, 1, "", refused("unknown shorthand flag: 'x' in -x")},
      {{"component", "node", "health", "--threshold-time=abc"}, 1, "",
       refused("invalid argument \"abc\" for \"--threshold-time\" flag: time: invalid duration \"abc\"")},
      {{"component", "node", "flows", "-n", "x"}, 1, "",
       refused("invalid argument \"x\" for \"-n, --num\" flag: strconv.ParseInt: parsing \"x\": invalid syntax")},
      {{"component", "node", "frobnicate"}, 1, "",
       refused("unknown command \"frobnicate\" for \"nerova-windows component node\"")},
  };
  for (const Row& row : rows) {
    std::string line;
    for (const std::string& word : row.words) {
      line += word + " ";
    }
    SCOPED_TRACE(line);
    ProcessResult run = Started(Windows(row.words));
    EXPECT_EQ(run.exitCode, row.exitCode);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, row.err);
  }
}

// Both version commands print the same three lines and nothing else.
TEST(NerovaWindows, BothVersionCommandsAgree) {
  ProcessResult top = Started(Windows({"version"}));
  ProcessResult node = Started(Windows({"component", "node", "version"}));
  EXPECT_EQ(top.exitCode, 0);
  EXPECT_EQ(node.exitCode, 0);
  EXPECT_EQ(top.out, node.out);
  EXPECT_EQ(std::count(top.out.begin(), top.out.end(), '\n'), 3) << top.out;
  EXPECT_EQ(top.err, "");
  EXPECT_EQ(node.err, "");
}

// With the early log level at debug the executable names the allocator it runs on, in a debug
// line ahead of the command's own output; at any other level, or unset, it says nothing.
TEST(NerovaWindows, StartupLineNamesTheAllocator) {
  const std::string allocator = NEROVA_MIMALLOC_LINKED            ? "mimalloc 2."
                                : tests::kSanitizerSlowdown > 1 ? "sanitizer allocator"
                                                                : "glibc ";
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
