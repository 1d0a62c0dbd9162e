// tovak/calc/driver/async_calc_graph_test.cc: the graph driver on a fake clock, with a small graph (the
// real dispatcher, the pass-through and the sequencer) and real output queues drained by test
// tasks.

#include "tovak/calc/driver/async_calc_graph.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "lib/health/health.h"
#include "lib/prometheus/registry.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/promtool.h"
#include "tovak/calc/driver/async_calc_graph_testing.h"
#include "tovak/calc/driver/stats_collector.h"
#include "tovak/calc/driver/validation_filter.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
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
using drivertesting::BuildConfigGraph;
using drivertesting::BuildPassthruGraph;
using drivertesting::Drainer;
using drivertesting::Eventually;
using drivertesting::Harness;
using drivertesting::PoolText;
using drivertesting::PoolUpdate;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// After a quiet period ten entries flush at once and the eleventh waits for the next tick; an
// empty batch uses a token and emits nothing; every queue sees the same events.
TEST(AsyncCalcGraph, ThrottlesFlushesWithTenTokens) {
  Harness h;
  h.Start();
  for (int i = 1; i <= 10; ++i) {
    h.Tick(i);
  }
  h.Tick(10);  // the bucket holds no more than ten
  for (int i = 0; i < 10; ++i) {
    h.Send(Batch({PoolUpdate(fmt::format("10.0.{}.0/24", i))}));
    ASSERT_TRUE(h.drainers[0]->WaitForCount(i + 1)) << "entry " << i << " flushed at once";
  }
  EXPECT_EQ(h.driver->FlushTokensForTest(), 0);
  h.Send(Batch({PoolUpdate("10.0.10.0/24")}));
  h.Send(Batch({PoolUpdate("10.0.11.0/24")}));
  EXPECT_EQ(h.drainers[0]->Count(), 10u) << "throttled until the next tick";
  h.Tick(0);  // the token flushes both at once
  ASSERT_TRUE(h.drainers[1]->WaitForCount(12));
  EXPECT_EQ(h.driver->FlushTokensForTest(), 0);

  h.Tick(1);
  h.Tick(2);
  h.Send({});
  EXPECT_EQ(h.driver->FlushTokensForTest(), 1) << "the empty batch flushed";
  h.Send(Batch({PoolUpdate("10.0.12.0/24")}));
  ASSERT_TRUE(h.drainers[1]->WaitForCount(13));
  ASSERT_TRUE(h.drainers[0]->WaitForCount(13));
  EXPECT_EQ(h.drainers[0]->Texts(), h.drainers[1]->Texts());
  EXPECT_EQ(h.drainers[0]->Texts().at(12), PoolText("10.0.12.0/24")) << "nothing new from the empty batch";
  EXPECT_EQ(h.Counter("tovak_calc_graph_output_events"), 13);
}

// The first in-sync status grants the token it needs: its flush runs at once and ends with the
// one InSync of the driver's life; readiness follows the status.
TEST(AsyncCalcGraph, FirstInSyncFlushesAtOnceAndSendsInSyncOnce) {
  Harness h;
  h.Start();
  EXPECT_FALSE(h.health.Summary().ready);
  h.Send(Batch({PoolUpdate("10.1.0.0/24"), PoolUpdate("10.2.0.0/24")}));
  EXPECT_EQ(h.drainers[0]->Count(), 0u) << "no token yet";
  h.Status(SyncStatus::kInSync);
  ASSERT_TRUE(h.drainers[1]->WaitForCount(3));
  std::vector<std::string> texts = h.drainers[1]->Texts();
  EXPECT_EQ(texts.back(), "InSync") << "InSync follows the flush's other events";
  EXPECT_TRUE(h.health.Summary().ready);
  EXPECT_EQ(h.driver->FlushTokensForTest(), 0);

  h.Status(SyncStatus::kResync);  // marks the graph dirty: the next token flushes
  EXPECT_FALSE(h.health.Summary().ready);
  EXPECT_TRUE(h.health.Summary().live);
  h.Tick(0);
  h.Status(SyncStatus::kInSync);
  EXPECT_TRUE(h.health.Summary().ready);
  h.Tick(0);
  h.Tick(1);
  h.Send(Batch({PoolUpdate("10.3.0.0/24")}));
  ASSERT_TRUE(h.drainers[1]->WaitForCount(4));
  ASSERT_TRUE(h.drainers[0]->WaitForCount(4));
  texts = h.drainers[1]->Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "InSync"), 1) << "never repeated after a resync";
  EXPECT_EQ(h.drainers[0]->Texts(), texts);
}

// With the second queue full the first gets exactly one event; the task keeps reporting live
// and logs the slow flush from the second health tick on; a caller finding the input queue full
// waits; after the release both queues hold the same complete sequence and nothing is lost.
TEST(AsyncCalcGraph, StalledOutputHoldsTheGraphWithoutLoss) {
  tests::LogCapture logs;
  Harness h(/*outputs=*/2, /*releaseLast=*/false);
  h.Start();
  h.driver->OnUpdates(Batch({PoolUpdate("10.0.0.0/24"), PoolUpdate("10.0.1.0/24")}));
  h.driver->OnStatusUpdated(SyncStatus::kInSync);
  ASSERT_TRUE(h.drainers[0]->WaitForCount(1));

  const char* kSlow = "Flushing updates to the dataplane is taking a long time";
  auto slowLines = [&] {
    size_t n = 0;
    for (const auto& line : logs.LinesAt(log::Level::kInfo)) {
      n += line.message == kSlow;
    }
    return n;
  };
  for (int tick = 1; tick <= 4; ++tick) {
    const uint64_t reports = h.driver->HealthReportsForTest();
    h.clock.Advance(10s);
    ASSERT_TRUE(Eventually([&] { return h.driver->HealthReportsForTest() >= reports + 1; })) << "tick " << tick;
    EXPECT_TRUE(Eventually([&] { return slowLines() == static_cast<size_t>(tick - 1); }))
        << "tick " << tick << ": " << slowLines() << " slow-flush lines";
    EXPECT_TRUE(h.health.Summary().live) << "tick " << tick;
  }
  EXPECT_EQ(h.drainers[0]->Count(), 1u) << "nothing more until the second queue takes the first event";

  // Ten entries fill the input queue; the eleventh caller waits.
  for (int i = 2; i < 12; ++i) {
    h.driver->OnUpdates(Batch({PoolUpdate(fmt::format("10.0.{}.0/24", i))}));
  }
  std::atomic<bool> returned = false;
  std::jthread caller([&] {
    h.driver->OnUpdates(Batch({PoolUpdate("10.0.12.0/24")}));
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return h.driver->InputWaitersForTest() == 1; }));
  EXPECT_EQ(h.driver->QueuedForTest(), 10u);
  EXPECT_FALSE(returned);

  h.drainers[1]->Release();
  caller.join();
  ASSERT_TRUE(Eventually([&] { return h.driver->InputsHandledForTest() == 13; }));
  h.clock.Advance(10ms);  // a token for what the empty bucket held back
  ASSERT_TRUE(h.drainers[1]->WaitForCount(14));
  ASSERT_TRUE(h.drainers[0]->WaitForCount(14));
  const std::vector<std::string> texts = h.drainers[1]->Texts();
  EXPECT_EQ(h.drainers[0]->Texts(), texts);
  ASSERT_EQ(texts.size(), 14u) << "13 pools and one InSync";
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "InSync"), 1);
  EXPECT_EQ(texts[2], "InSync") << "last of the first flush after the initial sync";
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(std::count(texts.begin(), texts.end(), PoolText(fmt::format("10.0.{}.0/24", i))), 1) << i;
  }
}

// Destroying the driver closes its input queue: callers parked on the full queue, in OnUpdates
// and in OnStatusUpdated, return instead of waiting for ever.
TEST(AsyncCalcGraph, DestroyingTheDriverReleasesParkedCallers) {
  Harness h;  // not started: nothing takes from the queue
  for (int i = 0; i < 10; ++i) {
    h.driver->OnUpdates(Batch({PoolUpdate(fmt::format("10.0.{}.0/24", i))}));
  }
  std::jthread batchCaller([&] { h.driver->OnUpdates(Batch({PoolUpdate("10.0.10.0/24")})); });
  std::jthread statusCaller([&] { h.driver->OnStatusUpdated(SyncStatus::kInSync); });
  ASSERT_TRUE(Eventually([&] { return h.driver->InputWaitersForTest() == 2; }));
  h.driver.reset();
  batchCaller.join();
  statusCaller.join();
}

// Batches and statuses through the filter into a graph with the configuration batcher and the
// statistics collector: the first flush in sync holds the not-ready marker, the configuration,
// the pool and last the InSync, on both queues alike; an endpoint whose value the filter dropped
// still counts as an endpoint; another host's setting is consumed before the collector.
TEST(AsyncCalcGraph, FromTheFilterToTheOutputs) {
  config::Config conf = config::New();
  conf.TovakHostname = "node-a";
  Harness h(2, true, &conf, BuildConfigGraph);
  std::mutex mu;
  std::vector<StatsUpdate> stats;
  prometheus::Registry statsRegistry;
  StatsCollector collector(
      [&](const StatsUpdate& s) -> Result<void> {
        std::lock_guard lock(mu);
        stats.push_back(s);
        return Ok();
      },
      *RegisterStatsCollectorMetrics(statsRegistry));
  collector.RegisterWith(h.driver->Graph());
  ValidationFilter filter(h.driver.get(), conf);
  h.Start();

  auto text = [](model::Key key, std::string value) {
    Update u;
    u.key = std::move(key);
    u.value = model::Value::Make(std::move(value));
    u.updateType = backend::api::UpdateType::kNew;
    return u;
  };
  Update unnamed;
  unnamed.key = model::WorkloadEndpointKey{.hostname = "node-a", .orchestratorID = "k8s", .workloadID = "ns/p",
                                           .endpointID = "eth0"};
  unnamed.value = model::Value::Make(model::WorkloadEndpoint{});
  unnamed.updateType = backend::api::UpdateType::kNew;
  filter.OnUpdates({text(model::GlobalConfigKey{.name = "LogSeverityScreen"}, "Debug"),
                    text(model::HostConfigKey{.hostname = "node-b", .name = "LogSeverityScreen"}, "Error"), unnamed,
                    PoolUpdate("10.9.0.0/16")});
  filter.OnStatusUpdated(SyncStatus::kInSync);
  ASSERT_TRUE(h.drainers[1]->WaitForCount(4));
  ASSERT_TRUE(h.drainers[0]->WaitForCount(4));
  const std::vector<std::string> texts = h.drainers[1]->Texts();
  EXPECT_EQ(h.drainers[0]->Texts(), texts);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "DatastoreNotReady");
  EXPECT_THAT(texts[1], HasSubstr("ConfigUpdate"));
  EXPECT_THAT(texts[1], HasSubstr("LogSeverityScreen"));
  EXPECT_EQ(texts[2], PoolText("10.9.0.0/16"));
  EXPECT_EQ(texts[3], "InSync");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].NumHosts, 1) << "node-b's setting was consumed by the batcher";
    EXPECT_EQ(stats[0].NumWorkloadEndpoints, 1) << "counted by its update type";
  }
}

}  // namespace
}  // namespace nerova::tovak::calc
