// tovak/calc/driver/async_calc_graph_health_test.cc: the driver's health reports and hang simulation, on
// a fake clock over the small graph of async_calc_graph_testing.h (its metrics are in
// async_calc_graph_metrics_test.cc).

#include "tovak/calc/driver/async_calc_graph.h"

#include "lib/health/health.h"
#include "lib/prometheus/registry.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/driver/async_calc_graph_testing.h"
#include "tovak/config/config.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace nerova::tovak::calc {
namespace {

namespace log = platform::log;
using backend::api::SyncStatus;
using drivertesting::Batch;
using drivertesting::BuildPassthruGraph;
using drivertesting::Eventually;
using drivertesting::Harness;
using drivertesting::PoolUpdate;
using namespace std::chrono_literals;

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
