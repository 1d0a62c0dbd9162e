// tovak/calc/async_calc_graph_test.cc: the graph driver on a fake clock, with a small graph (the
// real dispatcher, the pass-through and the sequencer) and real output queues drained by test
// tasks.

#include "tovak/calc/async_calc_graph.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "lib/health/health.h"
#include "lib/prometheus/registry.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/promtool.h"
#include "tovak/calc/async_calc_graph_testing.h"
#include "tovak/calc/passthru.h"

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
using drivertesting::Drainer;
using drivertesting::Eventually;
using drivertesting::PoolUpdate;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The pass-through on the root dispatcher: each new pool becomes one IPAMPoolUpdate.
std::unique_ptr<CalcGraph> BuildPassthruGraph(PipelineCallbacks& callbacks, LookupsCache*, const config::Config&,
                                              std::function<void()>) {
  auto graph = std::make_unique<CalcGraph>();
  auto passthru = std::make_shared<DataplanePassthru>(&callbacks);
  passthru->RegisterWith(graph->AllUpdDispatcher);
  graph->nodes.push_back(passthru);
  return graph;
}

std::string PoolText(std::string cidr) {
  std::string id = cidr;
  std::replace(id.begin(), id.end(), '/', '-');
  return fmt::format("IPAMPoolUpdate id: \"{}\" pool {{ cidr: \"{}\" }}", id, cidr);
}

// One driver over the pass-through graph with its own registry, aggregator and output queues.
struct Harness {
  explicit Harness(size_t outputs = 2, bool releaseLast = true, config::Config conf = config::New()) {
    metrics = *RegisterCalcGraphMetrics(registry);
    for (size_t i = 0; i < outputs; ++i) {
      queues.push_back(Channel<Event>::Make(0));
      drainers.push_back(std::make_unique<Drainer>(queues.back(), releaseLast || i + 1 < outputs));
    }
    driver = NewAsyncCalcGraph({.config = std::move(conf),
                                .outputChannels = queues,
                                .healthAggregator = &health,
                                .buildGraph = BuildPassthruGraph,
                                .metrics = metrics,
                                .clock = &clock});
  }
  // Starts the task and waits until its tickers are armed.
  void Start() {
    const size_t before = clock.ArmedTimers();
    driver->Start();
    clock.WaitForTimers(before + 2);
  }
  // Moves time by one flush tick and waits until the task took it.
  void Tick(int expectTokens) {
    const uint64_t handled = driver->EventsHandledForTest();
    clock.Advance(10ms);
    ASSERT_TRUE(Eventually([&] { return driver->EventsHandledForTest() >= handled + 1; }));
    ASSERT_EQ(driver->FlushTokensForTest(), expectTokens);
  }
  void Send(std::vector<Update> batch) {
    const uint64_t handled = driver->InputsHandledForTest();
    driver->OnUpdates(std::move(batch));
    ASSERT_TRUE(Eventually([&] { return driver->InputsHandledForTest() == handled + 1; }));
  }
  void Status(SyncStatus status) {
    const uint64_t handled = driver->InputsHandledForTest();
    driver->OnStatusUpdated(status);
    ASSERT_TRUE(Eventually([&] { return driver->InputsHandledForTest() == handled + 1; }));
  }
  double Counter(std::string_view text) const {
    // The value on the first line starting with text in the scrape.
    const std::string scrape = registry.Scrape();
    const size_t at = scrape.find("\n" + std::string(text) + " ");
    return at == std::string::npos ? -1 : std::stod(scrape.substr(at + text.size() + 2));
  }

  stdx::clock::FakeClock clock;
  prometheus::Registry registry;
  CalcGraphMetrics metrics;
  health::HealthAggregator health{clock};
  std::vector<Channel<Event>> queues;
  std::vector<std::unique_ptr<Drainer>> drainers;
  std::unique_ptr<AsyncCalcGraph> driver;  // last: gone before the queues and the aggregator
};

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
  h.clock.Advance(10ms);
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

// The hang simulation stops every report: the reporter times out 30 s after the last one; and
// destroying the driver ends the hang.
TEST(AsyncCalcGraph, HangSimulationTimesOutTheReporter) {
  tests::LogCapture logs;
  config::Config conf = config::New();
  conf.DebugSimulateCalcGraphHangAfter = 5s;
  Harness h(1, true, std::move(conf));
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
        Harness h(1, true, std::move(conf));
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
  auto driver = NewAsyncCalcGraph({.config = config::New(),
                                   .outputChannels = {blocked},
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
