#include "platform/windows/stand_in.h"

#include "platform/os/env.h"
#include "platform/os/file.h"
#include "tests/support/temp_dir.h"
#include "platform/windows/powershell.h"
#include "platform/windows/script.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nerova::platform::windows {
namespace {

constexpr char kName[] = "Nerova Prometheus Ports (nerova-managed rule)";

class StandIn : public ::testing::Test {
 protected:
  os::ProcessResult RunScript(const std::string& script) {
    auto run = ps_.Run(Context::Background(), kPowershellPath, {"-NoProfile", "-NonInteractive", script});
    EXPECT_TRUE(run) << run.error();
    return run ? *run : os::ProcessResult{-1, "", ""};
  }
  static std::string Quote(std::string_view text) { return QuoteLiteral(text).value(); }

  PowershellStandIn ps_;
};

// The firewall cmdlets change the rule model as Windows would: removal takes every rule of
// the name and is silent when asked, a new rule is added even when the name exists.
TEST_F(StandIn, FirewallCmdletsChangeTheModel) {
  const std::string remove = "Remove-NetFirewallRule -DisplayName " + Quote(kName) + " -erroraction 'silentlycontinue'";
  const std::string add = "New-NetFirewallRule -DisplayName " + Quote(kName) +
                          " -Direction inbound -Profile Any -Action Allow -LocalPort 9091 -Protocol TCP";

  auto first = RunScript(remove + ";" + add);
  EXPECT_EQ(first.exitCode, 0) << first.standardError;
  EXPECT_NE(first.standardOutput.find("DisplayName           : " + std::string(kName)), std::string::npos);
  const FirewallRule want{kName, "Inbound", "Any", "Allow", "TCP", 9091};
  EXPECT_EQ(ps_.FirewallRules(), std::vector<FirewallRule>{want});

  EXPECT_EQ(RunScript(add).exitCode, 0);
  EXPECT_EQ(ps_.FirewallRules().size(), 2u) << "display names need not be unique";
  EXPECT_EQ(RunScript(remove).exitCode, 0);
  EXPECT_TRUE(ps_.FirewallRules().empty()) << "removal takes every rule of the name";

  auto loud = RunScript("Remove-NetFirewallRule -DisplayName " + Quote(kName));
  EXPECT_EQ(loud.exitCode, 1);
  EXPECT_NE(loud.standardError.find("No MSFT_NetFirewallRule objects found"), std::string::npos);
  EXPECT_EQ(ps_.Scripts().size(), 4u);
  EXPECT_EQ(ps_.Scripts()[0], remove + ";" + add);
}

// Display names written by QuoteLiteral come back unchanged, however hostile they look.
TEST_F(StandIn, QuotedNamesRoundTrip) {
  for (std::string_view name : {"it's", "x'; Remove-NetFirewallRule -DisplayName 'other", "a\u2019; b", "''", "$(x)"}) {
    SCOPED_TRACE(std::string(name));
    FirewallRule other;
    other.displayName = "other";
    ps_.AddRuleForTest(other);
    auto run = RunScript("New-NetFirewallRule -DisplayName " + Quote(name) + " -LocalPort 1 -Protocol UDP");
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    auto rules = ps_.FirewallRules();
    ASSERT_EQ(rules.size(), 2u) << "exactly one command ran";
    EXPECT_EQ(rules[1].displayName, name);
    EXPECT_EQ(RunScript("Remove-NetFirewallRule -DisplayName " + Quote(name)).exitCode, 0);
    EXPECT_EQ(RunScript("Remove-NetFirewallRule -DisplayName 'other'").exitCode, 0);
  }
}

// What the stand-in does not model fails loudly: nothing runs from a script that does not
// parse, and unknown commands, parameters and values give exit status 1 and a stderr line.
TEST_F(StandIn, StrictAboutWhatItDoesNotModel) {
  struct Case {
    std::string_view script, stderrPart;
  };
  const Case kCases[] = {
      {"New-NetFirewallRule -DisplayName 'a' -LocalPort 80; Remove-Item \"C:\\x\"", "ParserError"},
      {"New-NetFirewallRule -DisplayName 'a", "missing the terminator"},
      {"New-NetFirewallRule -DisplayName $name", "ParserError"},
      {"Remove-Item C:\\x", "is not recognized"},
      {"New-NetFirewallRule -DisplayName 'a' -RemoteAddress 'any'", "RemoteAddress"},
      {"New-NetFirewallRule -DisplayName 'a' -Direction sideways", "Direction"},
      {"New-NetFirewallRule -DisplayName 'a' -Protocol TCP -LocalPort 0", "port"},
      {"New-NetFirewallRule -DisplayName 'a' -Protocol TCP -LocalPort 70000", "port"},
      {"New-NetFirewallRule -DisplayName 'a' -DisplayName 'b'", "more than once"},
      {"New-NetFirewallRule -DisplayName", "Missing an argument"},
      {"New-NetFirewallRule 'a'", "positional parameter"},
      {"Remove-NetFirewallRule", "requires -DisplayName"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.script));
    auto run = RunScript(std::string(c.script));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.standardError.find(c.stderrPart), std::string::npos) << run.standardError;
  }
  EXPECT_TRUE(ps_.FirewallRules().empty());
}

// Only powershell.exe at its system path starts; the arguments must lead with the two
// switches; canned answers and absence work as configured.
TEST_F(StandIn, StartsOnlyPowershellAtItsSystemPath) {
  auto other = ps_.Run(Context::Background(), "powershell.exe", {"-NoProfile", "-NonInteractive", "x"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "fork/exec powershell.exe: no such file or directory");

  auto noSwitches = ps_.Run(Context::Background(), kPowershellPath, {"Get-NetFirewallRule"});
  ASSERT_TRUE(noSwitches);
  EXPECT_EQ(noSwitches->exitCode, 1);

  ps_.ScriptNextRunForTest({5, "canned out", "canned err"});
  auto canned = RunScript("anything at all");
  EXPECT_EQ(canned.exitCode, 5);
  EXPECT_EQ(canned.standardOutput, "canned out");
  EXPECT_EQ(RunScript("Get-NetFirewallRule -ErrorAction SilentlyContinue").exitCode, 0) << "the canned answer was used once";

  ps_.SetAbsentForTest(true);
  EXPECT_FALSE(ps_.Run(Context::Background(), kPowershellPath, {"-NoProfile", "-NonInteractive", "x"}));
  EXPECT_EQ(ps_.Invocations().size(), 5u);
  EXPECT_EQ(ps_.Invocations()[0].path, "powershell.exe");
}

// A hanging PowerShell is ended by its context.
TEST_F(StandIn, HangEndsWithItsContext) {
  ps_.SetHangForTest(true);
  auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto run = ps_.Run(ctx, kPowershellPath, {"-NoProfile", "-NonInteractive", "Get-NetFirewallRule"});
  ASSERT_FALSE(run);
  EXPECT_TRUE(errors::Is(run.error(), stdx::context::Canceled()));
}

// The computer-information script answers each run from the next line the simulated host holds
// (the last line serving every later run): a table whose fourth CRLF line is the data row, an
// empty answer, or a failure; without a simulated host it fails.
TEST_F(StandIn, ComputerInfoFromTheSimulatedHost) {
  tests::TempDir root;
  os::Env& env = os::ProcessEnv();
  const auto saved = env.Lookup("NEROVA_SIM_ROOT");
  ASSERT_TRUE(env.Set("NEROVA_SIM_ROOT", root.Path().string()));

  EXPECT_EQ(RunScript(kComputerInfoScript).exitCode, 1) << "no computer-info file yet";
  PowershellStandIn fresh;
  root.Write("windows/computer-info", "1809 17763 10.0.17763.1432\nnone\nexit 3\n1903 18317\n");
  auto run = [&] {
    auto r = fresh.Run(Context::Background(), kPowershellPath, {"-NoProfile", "-NonInteractive", kComputerInfoScript});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : os::ProcessResult{-1, "", ""};
  };
  const os::ProcessResult table = run();
  EXPECT_EQ(table.exitCode, 0);
  EXPECT_EQ(table.standardOutput,
            "\r\nWindowsVersion OsBuildNumber OsHardwareAbstractionLayer\r\n"
            "-------------- ------------- --------------------------\r\n"
            "1809           17763         10.0.17763.1432\r\n\r\n\r\n");
  const os::ProcessResult empty = run();
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.standardOutput, "");
  const os::ProcessResult failed = run();
  EXPECT_EQ(failed.exitCode, 3);
  EXPECT_NE(failed.standardError, "");
  for (int again = 0; again < 2; ++again) {
    const os::ProcessResult last = run();
    EXPECT_EQ(last.exitCode, 0);
    EXPECT_NE(last.standardOutput.find("\r\n1903           18317\r\n"), std::string::npos) << last.standardOutput;
  }
  EXPECT_EQ(fresh.Scripts().size(), 5u);

  if (saved) {
    ASSERT_TRUE(env.Set("NEROVA_SIM_ROOT", *saved));
  } else {
    ASSERT_TRUE(env.Unset("NEROVA_SIM_ROOT"));
  }
}

}  // namespace
}  // namespace nerova::platform::windows
