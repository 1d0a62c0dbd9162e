// The aggregator without HTTP: verdicts and the table, time-outs on a fake clock, the
// overrides, re-registration, what is logged and at which level, and the text forms.

#include "lib/health/health.h"

#include "lib/health/table_internal.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/log/faulty_writer.h"
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace nerova::health {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;

constexpr char kHeaderOnly[] =
    "+-----------+---------+----------+-----------+--------+\n"
    "| COMPONENT | TIMEOUT | LIVENESS | READINESS | DETAIL |\n"
    "+-----------+---------+----------+-----------+--------+";

class Aggregator : public ::testing::Test {
 protected:
  Aggregator() { log::SetLevel(log::Level::kInfo); }
  ~Aggregator() override {
    SetGlobalTimeoutOverrides({});
    log::SetLevel(savedLevel_);
  }

  // Lines logged since the last call.
  std::string TakeLines() {
    std::string all = capture_.Lines();
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }

  const log::Level savedLevel_ = log::GetLevel();
  log::LogCapture capture_;
  size_t seen_ = 0;
  stdx::clock::FakeClock clock_;
  HealthAggregator health_{clock_};
};

// With no reporters both verdicts are good and the table is its header alone.
TEST_F(Aggregator, NoReporters) {
  const HealthReport summary = health_.Summary();
  EXPECT_TRUE(summary.live);
  EXPECT_TRUE(summary.ready);
  EXPECT_EQ(summary.detail, kHeaderOnly);
}

// Each reporter's cells follow what it covers and what it last said; a reporter covering
// neither property never affects the verdict; rows stand in byte order of name.
TEST_F(Aggregator, VerdictsAndTable) {
  health_.RegisterReporter("graph", {.live = true, .ready = true}, 30s);
  health_.RegisterReporter("Dataplane", {.ready = true}, 0s);
  health_.RegisterReporter("flows", {.live = true}, 1min + 30s);
  health_.RegisterReporter("idle", {}, 0s);
  health_.Report("graph", {.live = true, .ready = true, .detail = "in sync"});
  health_.Report("flows", {.live = false, .ready = true});
  health_.Report("idle", {.live = false});
  HealthReport summary = health_.Summary();
  EXPECT_FALSE(summary.live) << "flows reports non-live";
  EXPECT_FALSE(summary.ready) << "Dataplane has not reported yet";
  EXPECT_EQ(summary.detail,
            "+-----------+---------+--------------------+---------------------+---------+\n"
            "| COMPONENT | TIMEOUT | LIVENESS           | READINESS           | DETAIL  |\n"
            "+-----------+---------+--------------------+---------------------+---------+\n"
            "| Dataplane | -       | -                  | reporting non-ready |         |\n"
            "| flows     | 1m30s   | reporting non-live | -                   |         |\n"
            "| graph     | 30s     | reporting live     | reporting ready     | in sync |\n"
            "| idle      | -       | -                  | -                   |         |\n"
            "+-----------+---------+--------------------+---------------------+---------+");
  health_.Report("Dataplane", {.ready = true});
  health_.Report("flows", {.live = true});
  summary = health_.Summary();
  EXPECT_TRUE(summary.live);
  EXPECT_TRUE(summary.ready);
}

// Silence of exactly the time-out is still good; one tick more is "timed out"; a reporter
// with no time-out never times out; a report refreshes the time even when nothing changed.
TEST_F(Aggregator, TimeOuts) {
  health_.RegisterReporter("graph", {.live = true, .ready = true}, 10s);
  health_.RegisterReporter("forever", {.live = true}, 0s);
  health_.Report("graph", {.live = true, .ready = true});
  clock_.Advance(10s);
  EXPECT_TRUE(health_.Summary().ready);
  clock_.Advance(1ns);
  HealthReport summary = health_.Summary();
  EXPECT_FALSE(summary.live);
  EXPECT_FALSE(summary.ready);
  EXPECT_NE(summary.detail.find("| graph     | 10s     | timed out      | timed out |"), std::string::npos)
      << summary.detail;
  EXPECT_NE(summary.detail.find("| forever   | -       | reporting live | -         |"), std::string::npos);

  TakeLines();
  health_.Report("graph", {.live = true, .ready = true});
  EXPECT_EQ(TakeLines().find("Health of component changed"), std::string::npos) << "the same state again";
  clock_.Advance(10s);
  EXPECT_TRUE(health_.Summary().ready) << "the repeated report refreshed the time";
}

// An override replaces the registered time-out by name and is marked; 0 disables it; the
// table is a copy, so the caller's later changes do nothing.
TEST_F(Aggregator, Overrides) {
  health_.RegisterReporter("graph", {.live = true, .ready = true}, 90s);
  health_.RegisterReporter("dataplane", {.live = true, .ready = true}, 5s);
  health_.Report("graph", {.live = true, .ready = true});
  health_.Report("dataplane", {.live = true, .ready = true});
  EXPECT_EQ(GlobalOverride("graph"), std::nullopt);
  std::map<std::string, Duration> overrides = {{"graph", 20s}, {"dataplane", 0s}};
  SetGlobalTimeoutOverrides(overrides);
  overrides["graph"] = 1h;
  overrides["other"] = 1s;
  EXPECT_EQ(GlobalOverride("graph"), Duration(20s));
  EXPECT_EQ(GlobalOverride("other"), std::nullopt);

  clock_.Advance(20s);
  HealthReport summary = health_.Summary();
  EXPECT_TRUE(summary.ready) << "exactly 20s of silence";
  EXPECT_NE(summary.detail.find("| dataplane | - (override)   | reporting live | reporting ready |"),
            std::string::npos)
      << summary.detail;
  EXPECT_NE(summary.detail.find("| graph     | 20s (override) | reporting live | reporting ready |"),
            std::string::npos);
  clock_.Advance(1ns);
  summary = health_.Summary();
  EXPECT_FALSE(summary.ready);
  EXPECT_NE(summary.detail.find("| graph     | 20s (override) | timed out      | timed out       |"),
            std::string::npos)
      << summary.detail;
  EXPECT_NE(summary.detail.find("| dataplane | - (override)   | reporting live | reporting ready |"),
            std::string::npos)
      << "an override of 0 never times out, though 5s were registered";
}

// Registering a name again starts it afresh: live, not ready, until it reports.
TEST_F(Aggregator, ReRegistrationResets) {
  health_.RegisterReporter("graph", {.live = true, .ready = true}, 0s);
  health_.Report("graph", {.live = false, .ready = true, .detail = "x"});
  health_.RegisterReporter("graph", {.live = true, .ready = true}, 0s);
  const HealthReport summary = health_.Summary();
  EXPECT_TRUE(summary.live);
  EXPECT_FALSE(summary.ready);
  EXPECT_NE(summary.detail.find("| graph     | -       | reporting live | reporting non-ready |        |"),
            std::string::npos)
      << summary.detail;
}

// A report under a name never registered is ignored with a warning and adds no row.
TEST_F(Aggregator, UnregisteredReportIgnored) {
  health_.Report("ghost", {.live = true, .ready = true});
  EXPECT_NE(TakeLines().find("level=warning"), std::string::npos);
  EXPECT_EQ(health_.Summary().detail, kHeaderOnly);
}

// Changes are logged at info with the reporter's own properties; "Reporter is not ready" is
// info until a summary first came out ready, a warning after; the overall change is logged
// once per change; the not-live line is always a warning.
TEST_F(Aggregator, LoggedLinesAndLevels) {
  health_.RegisterReporter("graph", {.ready = true}, 0s);
  health_.RegisterReporter("loop", {.live = true}, 0s);
  health_.Summary();
  std::string lines = TakeLines();
  EXPECT_NE(lines.find("level=info msg=\"Reporter is not ready: reporting non-ready.\" name=\"graph\""),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("level=info msg=\"Overall health status changed: live=true ready=false\\n+---"),
            std::string::npos)
      << lines;

  health_.Summary();
  lines = TakeLines();
  EXPECT_EQ(lines.find("Overall health status changed"), std::string::npos) << "nothing changed";

  health_.Report("graph", {.ready = true});
  lines = TakeLines();
  EXPECT_NE(
      lines.find("level=info msg=\"Health of component changed\" name=\"graph\" newReport=\"ready\" oldReport=\"non-ready\""),
      std::string::npos)
      << lines;
  EXPECT_TRUE(health_.Summary().ready);
  health_.Report("graph", {.ready = false});
  health_.Report("loop", {.live = false, .detail = "stuck"});
  lines = TakeLines();
  EXPECT_NE(lines.find("name=\"loop\" newReport=\"non-live\" oldReport=\"live\""), std::string::npos) << lines;
  health_.Summary();
  lines = TakeLines();
  EXPECT_NE(lines.find("level=warning msg=\"Reporter is not ready: reporting non-ready.\" name=\"graph\""),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("level=warning msg=\"Reporter is not live: reporting non-live.\" name=\"loop\""),
            std::string::npos)
      << lines;
}

// At debug each reporter is logged in its text form; the report's own text form lists what
// is set.
TEST_F(Aggregator, TextForms) {
  EXPECT_EQ((HealthReport{.live = true, .ready = true, .detail = "a b"}).String(), "live,ready,detail=a b");
  EXPECT_EQ((HealthReport{.ready = true}).String(), "ready");
  EXPECT_EQ(HealthReport{}.String(), "");

  const char* savedTz = std::getenv("TZ");
  const std::string saved = savedTz != nullptr ? savedTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  health_.RegisterReporter("graph", {.live = true, .ready = true}, 90s);
  health_.RegisterReporter("loop", {.live = true}, 0s);
  clock_.Advance(2500ms);
  log::SetLevel(log::Level::kDebug);
  health_.Summary();
  const std::string lines = TakeLines();
  if (savedTz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_NE(lines.find("msg=\"Checking state of reporter\" reporter=health.reporterState{name:\"graph\", "
                       "reports:\"live,ready\", latest:\"live\", timestamp:00:00:00(2.5s ago) timeout:1m30s}"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("reporter=health.reporterState{name:\"loop\", reports:\"live\", latest:\"live\", "
                       "timestamp:00:00:00(2.5s ago) timeout:none}"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("level=debug msg=\"Calculated health summary: live=true ready=false\\n+---"),
            std::string::npos);
}

// The endpoints answer from a fresh summary: 200 with the table when the flag is set, 503
// with the table when not.
TEST_F(Aggregator, Answers) {
  EXPECT_EQ(health_.Handle("/readiness").status, 200);
  EXPECT_EQ(health_.Handle("/readiness").body, kHeaderOnly);
  health_.RegisterReporter("graph", {.live = true, .ready = true}, 0s);
  EXPECT_EQ(health_.Handle("/readiness").status, 503);
  EXPECT_EQ(health_.Handle("/liveness").status, 200);
  health_.Report("graph", {.live = false, .ready = true});
  EXPECT_EQ(health_.Handle("/readiness").status, 200);
  EXPECT_EQ(health_.Handle("/liveness").status, 503);
}

// The listen address puts a host with ":" in brackets and leaves the rest as given.
TEST(ListenAddressText, Forms) {
  EXPECT_EQ(ListenAddress("::", 9099), "[::]:9099");
  EXPECT_EQ(ListenAddress("fe80::1%eth0", 1), "[fe80::1%eth0]:1");
  EXPECT_EQ(ListenAddress("127.0.0.1", 9099), "127.0.0.1:9099");
  EXPECT_EQ(ListenAddress("localhost", 9099), "localhost:9099");
  EXPECT_EQ(ListenAddress("", 9099), ":9099");
}

// Columns fit their widest cell; short rows get empty cells.
TEST(HealthTable, Layout) {
  EXPECT_EQ(internal::RenderTable({"A", "LONG"}, {{"wide cell", "x"}, {"y"}}),
            "+-----------+------+\n"
            "| A         | LONG |\n"
            "+-----------+------+\n"
            "| wide cell | x    |\n"
            "| y         |      |\n"
            "+-----------+------+\n");
}

}  // namespace
}  // namespace nerova::health
