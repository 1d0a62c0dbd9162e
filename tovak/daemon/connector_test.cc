// The connector and the shutdown monitor in a child process over a scripted driver: exit
// codes, signals, the order of the last lines.

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tovak/daemon/text_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nerova::tovak::daemon {
namespace {

struct ChildRun {
  int exitCode = -1;
  std::string screen;
  std::string file;
};

ChildRun RunConnector(const std::string& script) {
  tests::TempDir dir;
  const std::filesystem::path logFile = dir / "log" / "tovak.log";
  auto run = tests::RunProcess({NEROVA_DAEMON_CHILD, "connector"},
                               {.stdinText = script,
                                .env = {"TOVAK_LOGFILEPATH=" + logFile.string(), "TOVAK_TOVAKHOSTNAME=node1"},
                                .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(run) << run.error();
  if (!run) {
    return {};
  }
  std::ifstream in(logFile);
  std::stringstream file;
  file << in.rdbuf();
  return {run->exitCode, run->out + run->err, file.str()};
}

using texttesting::Has;

std::string LastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') {
    trimmed.pop_back();
  }
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// The first update changes nothing and still reaches the configuration-update queue; a change
// of ClusterGUID only keeps the agent running and is delivered too.
TEST(ConnectorProcess, ClusterGUIDChangeKeepsRunning) {
  ChildRun run = RunConnector(
      "config\n"
      "await-log Configuration delivered 1\n"
      "config ClusterGUID=0123456789abcdef\n"
      "await-log Configuration delivered 2\n"
      "signal TERM\n");
  EXPECT_EQ(run.exitCode, 1) << run.screen;
  EXPECT_TRUE(Has(run.screen, "Configuration value changed; change DOES NOT require Tovak to restart.")) << run.screen;
  EXPECT_FALSE(Has(run.screen, "change DOES require")) << run.screen;
  EXPECT_EQ(tests::CountOccurrences(run.screen, "Driver took a message type=\"ConfigUpdate\""), 2u) << run.screen;
  EXPECT_TRUE(Has(run.screen, "Exiting immediately")) << run.screen;
}

// A changed HealthTimeoutOverrides is installed without a restart.
TEST(ConnectorProcess, HealthTimeoutOverridesApplyLive) {
  ChildRun run = RunConnector(
      "config HealthTimeoutOverrides=CalculationGraph=20s\n"
      "await-log Configuration delivered 1\n"
      "override CalculationGraph\n"
      "await-log Health override\n"
      "signal TERM\n");
  EXPECT_EQ(run.exitCode, 1) << run.screen;
  EXPECT_TRUE(Has(run.screen, "Health override name=\"CalculationGraph\" value=\"20s\"")) << run.screen;
  EXPECT_FALSE(Has(run.screen, "change DOES require")) << run.screen;
}

// Restart-worthy reasons end the agent after the pause, with 129 or 1; a message that causes
// the restart is not forwarded.
TEST(ConnectorProcess, ReasonsEndTheAgentAfterThePause) {
  struct Case {
    std::string name;
    std::string script;  // before the pause
    int timers;          // armed during the pause: the exit task's, and a reporting connector's
    int exitCode;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"other change",
       "config PrometheusMetricsPort=9999\n",
       2,
       129,
       {"Configuration value changed; change DOES require Tovak to restart.", "Exiting for config change"}},
      {"encapsulation changed",
       "encap 1,1,0,0\n",
       2,
       129,
       {"IPIP, VXLAN and/or noencap encapsulation changed, need to restart.", "Exiting for encapsulation change"}},
      {"datastore unready",
       "notready\n",
       2,
       1,
       {"Datastore became unready, need to restart.", "Exiting. reason=\"datastore became unready\""}},
      {"SIGHUP, then SIGHUP ignored",
       "signal HUP\nawait-log Sleeping to avoid tight restart loop.\nsignal HUP\n"
       "await-log Ignoring SIGHUP because we're already shutting down\n",
       1,
       129,
       {"Received a SIGHUP, treating as a request to reload config", "Exiting for config change"}},
      {"driver refuses a message",
       "fail-sends\nencap 1,0,0,0\n",
       2,
       1,
       {"Failed to write to dataplane driver", "Exiting. reason=\"Failed to write to dataplane driver\""}},
      {"two failures",
       "report fatal error\nawait-log Tovak is shutting down\nreport config changed\n"
       "await-log Shutdown request received while already shutting down, ignoring.\n",
       1,
       1,
       {"Shutdown request received while already shutting down, ignoring. reason=\"config changed\"",
        "Exiting. reason=\"fatal error\""}},
  };
  for (const Case& c : cases) {
    ChildRun run = RunConnector(c.script + "await-log Sleeping to avoid tight restart loop.\nawait-timers " +
                                std::to_string(c.timers) + "\nadvance 2\n");
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.screen;
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(Has(run.screen, line)) << c.name << ": " << line << " in " << run.screen;
    }
    if (c.name != "driver refuses a message") {
      EXPECT_FALSE(Has(run.screen, "Driver took a message")) << c.name;
    }
    EXPECT_FALSE(Has(run.screen, "Configuration delivered")) << c.name;
    // The binder stops before the exit, whose line is the file's last.
    const std::size_t stopped = run.file.find("Binder stopped");
    ASSERT_NE(stopped, std::string::npos) << c.name << ": " << run.file;
    EXPECT_LT(stopped, run.file.find(c.lines.back())) << c.name;
    EXPECT_TRUE(Has(LastLine(run.file), c.lines.back())) << c.name << ": " << run.file;
    if (c.exitCode == 129) {
      EXPECT_TRUE(Has(LastLine(run.file), "rc=129")) << c.name << ": " << run.file;
    }
    EXPECT_FALSE(Has(run.file, "__flush__")) << c.name;
  }
}

// An equal encapsulation is forwarded and nothing else happens.
TEST(ConnectorProcess, EqualEncapsulationIsForwarded) {
  ChildRun same = RunConnector(
      "encap 1,0,0,0\n"
      "await-log Driver took a message\n"
      "signal TERM\n");
  EXPECT_EQ(same.exitCode, 1) << same.screen;
  EXPECT_TRUE(Has(same.screen, "Driver took a message type=\"Encapsulation\"")) << same.screen;
  EXPECT_FALSE(Has(same.screen, "encapsulation changed")) << same.screen;
}

// SIGTERM ends the agent at once with 1, after the binder has stopped; so does SIGINT, and a
// SIGTERM during the pause.
TEST(ConnectorProcess, SigtermAndSigintEndAtOnce) {
  ChildRun term = RunConnector("signal TERM\n");
  EXPECT_EQ(term.exitCode, 1) << term.screen;
  EXPECT_TRUE(Has(term.screen, "Tovak is shutting down reason=\"Received OS signal terminated\"")) << term.screen;
  EXPECT_LT(term.file.find("Binder stopped"), term.file.find("Exiting immediately")) << term.file;
  EXPECT_TRUE(Has(LastLine(term.file), "Exiting immediately")) << term.file;

  ChildRun interrupt = RunConnector("signal INT\n");
  EXPECT_EQ(interrupt.exitCode, 1) << interrupt.screen;
  EXPECT_TRUE(Has(interrupt.screen, "Received OS signal interrupt")) << interrupt.screen;

  ChildRun during = RunConnector(
      "signal HUP\n"
      "await-log Sleeping to avoid tight restart loop.\n"
      "signal TERM\n");
  EXPECT_EQ(during.exitCode, 1) << during.screen;
  EXPECT_TRUE(Has(during.screen, "Signal received while shutting down, exiting immediately")) << during.screen;
}

}  // namespace
}  // namespace nerova::tovak::daemon
