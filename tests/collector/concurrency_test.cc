// The collector's tasks against the calculation graph's: the statistics task reading the lookup
// caches and evaluating under the store's read lock, the dataplane-info task applying the
// graph's messages under its write lock, the graph's task writing the caches, and producers
// sending DataplaneStats, all at once (run under the thread sanitizer).

#include "tests/collector/collector_graph_testing.h"
#include "tests/support/calc/dataplane_model.h"
#include "tests/support/results.h"
#include "tovak/collector/collector_testing.h"
#include "tovak/dataplane/external/reader.h"

#include <gtest/gtest.h>

#include <thread>

namespace nerova::tovak::collector {
namespace {

using namespace testing;  // NOLINT: the collector's test helpers
using namespace tests::collector;  // NOLINT: the graph tests' cluster
using tests::calc::GraphHarness;

TEST_F(CollectorFixture, TheCollectorsTasksBesideTheGraphs) {
  GraphHarness h({.config = NodeConfig(), .outputs = 1, .testOutputs = 1, .lookupsCache = true});
  Config config = TestConfig("Continuous");
  config.PolicyStoreManager = NewStore();
  auto c = std::make_unique<CollectorImpl>(*h.Caches(), config, metrics, clock);
  c->RegisterMetricsReporter(first);
  c->SetDataplaneInfoReader(dataplane::external::NewDataplaneInfoReader(h.TestOutput(0)));
  ASSERT_OK(c->Start());

  constexpr int kEndpoints = 16;
  std::vector<backend::api::Update> start = {DefaultTier(), AllPolicy("p", 10, "allow", true)};
  for (int i = 1; i <= kEndpoints; ++i) {
    start.push_back(Workload("w" + std::to_string(i), "10.0.0." + std::to_string(i) + "/32"));
  }
  h.Send(start);
  h.Status(backend::api::SyncStatus::kInSync);
  h.Settle();

  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&c, p] {
      auto ds = c->ReportingChannel();
      for (int i = 0; i < 2000; ++i) {
        const std::string local = "10.0.0." + std::to_string(1 + i % kEndpoints);
        ds.Send(Stats(p ? "10.9.0.1" : local, p ? local : "10.9.0.1", "tcp", 1000 + i, 80));
      }
    });
  }
  // The graph's task writes the caches and feeds the store while the collector reads and
  // evaluates; its own clock moves the sweeps and the pending evaluation.
  for (int round = 0; round < 20; ++round) {
    // An endpoint moves to another address, its old one goes to a new endpoint.
    const int i = 1 + round % kEndpoints;
    h.Send({Workload("w" + std::to_string(i), "10.0.1." + std::to_string(i) + "/32"),
            Workload("w" + std::to_string(100 + round), "10.0.0." + std::to_string(i) + "/32"),
            AllPolicy("p", 10 + round, round % 2 ? "deny" : "allow", true)});
    h.Settle();
    clock.Advance(seconds(1));
    if (round % 5 == 4) {
      clock.Advance(seconds(300));
    }
  }
  for (auto& t : producers) {
    t.join();
  }
  c.reset();
  EXPECT_GT(Metric("tovak_collector_policy_eval_flows_total{reason=\"initial\"}"), 0);
}

}  // namespace
}  // namespace nerova::tovak::collector
