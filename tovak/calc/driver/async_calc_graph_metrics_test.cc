// tovak/calc/driver/async_calc_graph_metrics_test.cc: the driver's metrics, on a fake clock over the small
// graph of async_calc_graph_testing.h.

#include "tovak/calc/driver/async_calc_graph.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "lib/prometheus/registry.h"
#include "tests/support/promtool.h"
#include "tovak/calc/driver/async_calc_graph_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;
using drivertesting::Batch;
using drivertesting::Eventually;
using drivertesting::Harness;
using drivertesting::PoolUpdate;
using ::testing::HasSubstr;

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

}  // namespace
}  // namespace nerova::tovak::calc
