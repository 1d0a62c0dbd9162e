// The connector and the shutdown monitor in a child process over a scripted driver: exit
// codes, signals, the order of the last lines.

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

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

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::size_t Count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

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
  EXPECT_EQ(Count(run.screen, "Driver took a message type=\"ConfigUpdate\""), 2u) << run.screen;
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

// Any other change restarts after the pause: the binder stops first, the last line is in the
// log file with its code.
TEST(ConnectorProcess, OtherChangeRestartsAfterThePause) {
  ChildRun run = RunConnector(
      "config PrometheusMetricsPort=9999\n"
      "await-log Sleeping to avoid tight restart loop.\n"
      "await-timers 2\n"
      "advance 2\n");
  EXPECT_EQ(run.exitCode, 129) << run.screen;
  EXPECT_TRUE(Has(run.screen, "Configuration value changed; change DOES require Tovak to restart.")) << run.screen;
  EXPECT_FALSE(Has(run.screen, "Driver took a message")) << "a restart-worthy update is not forwarded";
  EXPECT_FALSE(Has(run.screen, "Configuration delivered")) << run.screen;
  const std::size_t stopped = run.file.find("Binder stopped");
  const std::size_t exiting = run.file.find("Exiting for config change");
  ASSERT_NE(stopped, std::string::npos) << run.file;
  ASSERT_NE(exiting, std::string::npos) << run.file;
  EXPECT_LT(stopped, exiting);
  EXPECT_TRUE(Has(LastLine(run.file), "Exiting for config change")) << run.file;
  EXPECT_TRUE(Has(LastLine(run.file), "rc=129")) << run.file;
  EXPECT_FALSE(Has(run.file, "__flush__")) << run.file;
}

// An equal encapsulation is forwarded and nothing else happens; a different one restarts.
TEST(ConnectorProcess, Encapsulation) {
  ChildRun same = RunConnector(
      "encap 1,0,0,0\n"
      "await-log Driver took a message\n"
      "signal TERM\n");
  EXPECT_EQ(same.exitCode, 1) << same.screen;
  EXPECT_TRUE(Has(same.screen, "Driver took a message type=\"Encapsulation\"")) << same.screen;
  EXPECT_FALSE(Has(same.screen, "encapsulation changed")) << same.screen;

  ChildRun changed = RunConnector(
      "encap 1,1,0,0\n"
      "await-log Sleeping to avoid tight restart loop.\n"
      "await-timers 2\n"
      "advance 2\n");
  EXPECT_EQ(changed.exitCode, 129) << changed.screen;
  EXPECT_TRUE(Has(changed.screen, "IPIP, VXLAN and/or noencap encapsulation changed, need to restart.")) << changed.screen;
  EXPECT_TRUE(Has(changed.screen, "Exiting for encapsulation change")) << changed.screen;
  EXPECT_FALSE(Has(changed.screen, "Driver took a message")) << changed.screen;
}

// A datastore that became unready ends the agent with 1 after the pause.
TEST(ConnectorProcess, DatastoreNotReadyIsFatal) {
  ChildRun run = RunConnector(
      "notready\n"
      "await-log Sleeping to avoid tight restart loop.\n"
      "await-timers 2\n"
      "advance 2\n");
  EXPECT_EQ(run.exitCode, 1) << run.screen;
  EXPECT_TRUE(Has(run.screen, "Datastore became unready, need to restart.")) << run.screen;
  EXPECT_TRUE(Has(run.screen, "Exiting. reason=\"datastore became unready\"")) << run.screen;
}

// SIGHUP asks for a restart; a second SIGHUP while shutting down is ignored.
TEST(ConnectorProcess, SighupRestartsAndIsIgnoredWhileShuttingDown) {
  ChildRun run = RunConnector(
      "signal HUP\n"
      "await-log Sleeping to avoid tight restart loop.\n"
      "signal HUP\n"
      "await-log Ignoring SIGHUP because we're already shutting down\n"
      "await-timers 1\n"
      "advance 2\n");
  EXPECT_EQ(run.exitCode, 129) << run.screen;
  EXPECT_TRUE(Has(run.screen, "Received a SIGHUP, treating as a request to reload config")) << run.screen;
  EXPECT_TRUE(Has(run.screen, "Exiting for config change")) << run.screen;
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

// Of two failures the first decides; the second is logged as ignored.
TEST(ConnectorProcess, FirstOfTwoFailuresDecides) {
  ChildRun run = RunConnector(
      "report fatal error\n"
      "await-log Tovak is shutting down\n"
      "report config changed\n"
      "await-log Shutdown request received while already shutting down, ignoring.\n"
      "await-timers 1\n"
      "advance 2\n");
  EXPECT_EQ(run.exitCode, 1) << run.screen;
  EXPECT_TRUE(Has(run.screen, "Shutdown request received while already shutting down, ignoring. reason=\"config changed\""))
      << run.screen;
  EXPECT_TRUE(Has(run.screen, "Exiting. reason=\"fatal error\"")) << run.screen;
}

}  // namespace
}  // namespace nerova::tovak::daemon
