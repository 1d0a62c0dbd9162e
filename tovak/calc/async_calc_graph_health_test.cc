// tovak/calc/async_calc_graph_health_test.cc: the driver's health reports, hang simulation and
// metrics, on a fake clock over the small graph of async_calc_graph_testing.h.

#include "tovak/calc/async_calc_graph.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "lib/health/health.h"
#include "lib/prometheus/registry.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/promtool.h"
#include "tovak/calc/async_calc_graph_testing.h"
#include "tovak/config/config.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace log = platform::log;
namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;
using drivertesting::Batch;
using drivertesting::BuildPassthruGraph;
using drivertesting::Drainer;
using drivertesting::Eventually;
using drivertesting::Harness;
using drivertesting::PoolText;
using drivertesting::PoolUpdate;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The hang simulation stops every report: the reporter times out 30 s after the last one; and
// destroying the driver ends the hang.
TEST(AsyncCalcGraph, HangSimulationTimesOutTheReporter) {
  tests::LogCapture logs;
  config::Config conf = config::New();
  conf.DebugSimulateCalcGraphHangAfter = 5s;
  Harness h(1, true, &conf);
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Simulating a calculation graph hang."));
  h.Start();
  ASSERT_TRUE(Eventually([&] { return h.driver->HealthReportsForTest() == 1; }));
  h.clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] {
    return logs.Logged(log::Level::kWarning, "Debug hang simulation timer popped, hanging the calculation graph!!");
  }));
  h.clock.Advance(24s);
  EXPECT_TRUE(h.health.Summary().live) << "29 s since the last report";
  h.clock.Advance(2s);
  EXPECT_FALSE(h.health.Summary().live) << "31 s since the last report";
  EXPECT_EQ(h.driver->HealthReportsForTest(), 1u) << "the health ticks went unserved";
}

// After an hour of hanging the task panics, which ends the process.
TEST(AsyncCalcGraphDeathTest, HangSimulationPanicsAfterAnHour) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        config::Config conf = config::New();
        conf.DebugSimulateCalcGraphHangAfter = 5s;
        Harness h(1, true, &conf);
        h.Start();
        const size_t armed = h.clock.ArmedTimers();
        h.clock.Advance(5s);
        h.clock.WaitForTimers(armed);  // the hour's timer replaces the fired one
        h.clock.Advance(1h);
        std::this_thread::sleep_for(std::chrono::minutes(1));  // the panic ends the process first
      },
      "Woke up after 1 hour, something's probably wrong with the test.");
}

// The resync metrics reflect statuses as queued; the update counter is labelled by key type;
// the summary takes one observation per update; the exposition passes promtool.
TEST(AsyncCalcGraph, MetricsAsQueuedAndByKeyType) {
  Harness h(1);
  struct Row {
    SyncStatus status;
    double state;
  };
  const Row rows[] = {{SyncStatus::kWaitForReady, 1},
                      {SyncStatus::kResync, 2},
                      {SyncStatus::kInSync, 3},
                      {static_cast<SyncStatus>(7), 0}};
  for (const Row& row : rows) {
    h.driver->OnStatusUpdated(row.status);  // not started: the entries stay queued
    EXPECT_EQ(h.metrics.resyncState->Value(), row.state) << static_cast<int>(row.status);
  }
  h.driver->OnStatusUpdated(SyncStatus::kResync);
  EXPECT_EQ(h.metrics.resyncsStarted->Value(), 2) << "counted as queued";
  EXPECT_EQ(h.driver->QueuedForTest(), 5u);

  Update wep;
  wep.key = model::WorkloadEndpointKey{.hostname = "h", .orchestratorID = "k8s", .workloadID = "w", .endpointID = "e"};
  wep.value = model::Value::Make(model::WorkloadEndpoint{});
  wep.updateType = backend::api::UpdateType::kNew;
  h.driver->OnUpdates(Batch({wep, PoolUpdate("10.0.0.0/24"), wep}));
  h.Start();
  ASSERT_TRUE(Eventually([&] { return h.driver->InputsHandledForTest() == 6; }));
  h.Tick(0);                                    // the batch came after the in-sync's token
  ASSERT_TRUE(h.drainers[0]->WaitForCount(2));  // the InSync and the pool

  const std::string scrape = h.registry.Scrape();
  EXPECT_THAT(scrape, HasSubstr("tovak_calc_graph_updates_processed{type=\"WorkloadEndpointKey\"} 2\n"));
  EXPECT_THAT(scrape, HasSubstr("tovak_calc_graph_updates_processed{type=\"IPPoolKey\"} 1\n"));
  EXPECT_THAT(scrape, HasSubstr("tovak_calc_graph_update_time_seconds_count 3\n"));
  EXPECT_THAT(scrape, HasSubstr("tovak_calc_graph_update_time_seconds{quantile=\"0.99\"}"));
  EXPECT_THAT(scrape, HasSubstr("# HELP tovak_resyncs_started Number of datastore resyncs started.\n"));
  EXPECT_THAT(scrape, HasSubstr("# HELP tovak_resync_state Current datastore state.\n"));
  EXPECT_THAT(scrape, HasSubstr("tovak_calc_graph_output_events 2\n"));
  EXPECT_FALSE(RegisterCalcGraphMetrics(h.registry)) << "registered once";

  tests::ExpectPromtoolReads(scrape);
}

// Without an aggregator nothing is reported, yet health ticks still count towards the slow
// flush line; destroying the driver while it waits on a full queue ends its task.
TEST(AsyncCalcGraph, WithoutAggregatorAndDestroyedWhileStalled) {
  tests::LogCapture logs;
  stdx::clock::FakeClock clock;
  prometheus::Registry registry;
  auto blocked = Channel<Event>::Make(0);
  auto driver = NewAsyncCalcGraph({.outputChannels = {blocked},
                                   .buildGraph = BuildPassthruGraph,
                                   .metrics = *RegisterCalcGraphMetrics(registry),
                                   .clock = &clock});
  driver->Start();
  clock.WaitForTimers(2);
  driver->OnUpdates(Batch({PoolUpdate("10.0.0.0/24")}));
  driver->OnStatusUpdated(SyncStatus::kInSync);
  ASSERT_TRUE(Eventually([&] { return blocked.WaitingForTest() == 1; })) << "the task waits on the queue";
  for (int tick = 1; tick <= 2; ++tick) {
    const uint64_t reports = driver->HealthReportsForTest();
    clock.Advance(10s);
    ASSERT_TRUE(Eventually([&] { return driver->HealthReportsForTest() >= reports + 1; }));
  }
  ASSERT_TRUE(Eventually([&] {
    return logs.Logged(log::Level::kInfo, "Flushing updates to the dataplane is taking a long time");
  }));
  driver.reset();
  EXPECT_EQ(blocked.WaitingForTest(), 0u);
  EXPECT_FALSE(blocked.TryRecv()) << "nothing was delivered";
}

}  // namespace
}  // namespace nerova::tovak::calc
