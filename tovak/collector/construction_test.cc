// The collector built from the agent's configuration: destinations, their aggregators and the
// fatal line of a lumivale reporter that cannot be built.
#include "tovak/collector/construction.h"

#include "lib/health/health.h"
#include "lib/prometheus/registry.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/promtool.h"
#include "tests/support/results.h"
#include "tovak/collector/collector_caches_testing.h"
#include "tovak/calc/lookups/rule_id.h"
#include "tovak/config/config_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::collector {
namespace {

using namespace std::chrono_literals;
namespace log = platform::log;

class ConstructionTest : public ::testing::Test {
 protected:
  // A report between two addresses without endpoints that a deny rule decided.
  static types::Update Denied() {
    types::Update u;
    u.UpdateType = types::UpdateType::kReport;
    u.RuleIDs = {std::make_shared<const calc::RuleID>(calc::NewRuleID(
        "GlobalNetworkPolicy", "default", "deny-all", "", 0, rules::RuleDir::kIngress, rules::RuleAction::kDeny))};
    u.HasDenyRule = true;
    return u;
  }

  ConstructionTest() : metrics_(*RegisterFlowMetrics(registry_)) {}

  // The destination of each aggregator, in order, and which takes an update with a deny rule.
  static std::vector<std::string> Layout(const flowlog::FlowLogReporter& reporter) {
    std::vector<std::string> got;
    for (const auto& ref : reporter.Aggregators()) {
      std::string names;
      for (const auto& [name, dispatcher] : ref.d) {
        names += name;
      }
      EXPECT_OK(ref.a->FeedUpdate(Denied()));
      got.push_back(names + (ref.a->Size() == 1 ? "/denied" : "/allowed"));
    }
    return got;
  }

  stdx::clock::FakeClock clock_;
  health::HealthAggregator health_{clock_};
  prometheus::Registry registry_;
  FlowMetrics metrics_;
  config::Config cfg_ = config::testing::NewTestConfig();
};

TEST_F(ConstructionTest, BothDestinationsGiveFourAggregatorsInOrder) {
  tests::LogCapture logs;
  cfg_.FlowLogsLumivaleServer = "127.0.0.1:1";
  cfg_.FlowLogsLocalReporter = "Enabled";
  auto reporter = NewFlowLogReporter(cfg_, &health_, metrics_.aggregator, clock_);
  ASSERT_NE(reporter, nullptr);
  EXPECT_THAT(Layout(*reporter), ::testing::ElementsAre("lumivale/allowed", "lumivale/denied", "socket/allowed",
                                                        "socket/denied"));
  EXPECT_EQ(reporter->FlushTicker().MinDuration, cfg_.FlowLogsFlushInterval);
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Creating Flow Logs LumivaleReporter with address 127.0.0.1:1"));
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Adding Flow Logs Aggregator (denied) for local socket"));
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Creating Flow Logs Reporter"));
  tests::ExpectPromtoolReads(registry_.Scrape());  // the collector's and the aggregators' metrics
}

TEST_F(ConstructionTest, LocalReporterAloneHasNoLumivaleLine) {
  tests::LogCapture logs;
  cfg_.FlowLogsLocalReporter = "Enabled";
  auto reporter = NewFlowLogReporter(cfg_, &health_, metrics_.aggregator, clock_);
  ASSERT_NE(reporter, nullptr);
  EXPECT_THAT(Layout(*reporter), ::testing::ElementsAre("socket/allowed", "socket/denied"));
  for (const auto& line : logs.Lines()) {
    EXPECT_THAT(line.message, ::testing::Not(::testing::HasSubstr("lumivale")));
  }
}

TEST_F(ConstructionTest, NoDestinationRegistersNoReporter) {
  tests::LogCapture logs;
  EXPECT_EQ(NewFlowLogReporter(cfg_, &health_, metrics_.aggregator, clock_), nullptr);
  auto luc = testing::NewTestCaches(clock_);
  auto collector = New(cfg_, *luc, &health_, metrics_, clock_);
  EXPECT_NE(collector, nullptr);
  EXPECT_FALSE(logs.Logged(log::Level::kInfo, "Creating Flow Logs Reporter"));
}

TEST_F(ConstructionTest, LumivaleReporterThatCannotBeBuiltEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh: the fixture has tasks
  // No folder of the test's: the child runs the test again and ends without removing one.
  cfg_.FlowLogsLumivaleServer = "127.0.0.1:1";
  cfg_.VundaCAFile = "/nonexistent/ca.pem";
  auto luc = testing::NewTestCaches(clock_);
  EXPECT_EXIT(New(cfg_, *luc, &health_, metrics_, clock_), ::testing::ExitedWithCode(1),
              "Failed to create Flow Logs LumivaleReporter.");
}

}  // namespace
}  // namespace nerova::tovak::collector
