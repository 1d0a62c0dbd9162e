// A seeded build-up and tear-down of a small cluster through the whole graph: after every
// message the dataplane model is consistent with itself, at quiescence it equals the model (and
// the cluster counts) a fresh graph builds from the final snapshot, and once everything is
// deleted nothing is left: not in the model, not in the lookup caches after the grace period,
// not in the cluster counts and gauges.
#include "tests/support/calc/dataplane_model.h"
#include "tests/support/log_capture.h"

#include "lib/prometheus/registry.h"
#include "tovak/calc/driver/stats_collector.h"
#include "tovak/calc/graph/calc_graph.h"
#include "tovak/calc/graph/calc_graph_property_testing.h"

#include <prometheus/gauge.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using backend::api::SyncStatus;
using backend::api::Update;
using propertytesting::Cluster;
using propertytesting::ExpectCachesEmpty;
using propertytesting::VXLANConfig;
using tests::calc::DataplaneModel;
using tests::calc::GraphHarness;
using ::testing::IsEmpty;

// The model checks after every message that every IP set a policy or profile uses, and every
// policy and profile an endpoint uses, is in it, and that nothing is removed that was never sent
// or is still in use.
void ExpectConsistent(const DataplaneModel& m) { EXPECT_THAT(m.Faults(), IsEmpty()); }

// The value of the unlabelled metric name in a scrape; -1 when absent.
double MetricIn(const std::string& scrape, const std::string& name) {
  const size_t at = scrape.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::stod(scrape.substr(at + name.size() + 2));
}

const std::vector<std::string> kCountGauges = {
    "tovak_cluster_num_hosts",    "tovak_cluster_num_workload_endpoints",   "tovak_cluster_num_host_endpoints",
    "tovak_cluster_num_tiers",    "tovak_cluster_num_policies",             "tovak_cluster_num_profiles",
    "tovak_collector_lookupcache_endpoints", "tovak_collector_lookupcache_networksets",
    "tovak_collector_lookupcache_services"};

TEST(CalcGraphProperty, RandomBuildUpMatchesAFreshGraphAndTearsDownToNothing) {
  tests::LogCapture logs;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const double selectorsBefore = ActiveLocalSelectorsGauge().Value();
    Cluster cluster(seed);
    GraphHarness h({.config = VXLANConfig(), .outputs = 2, .lookupsCache = true});
    h.Status(SyncStatus::kWaitForReady);
    h.Status(SyncStatus::kResync);
    for (int step = 0; step < 150; ++step) {
      std::vector<Update> batch;
      const size_t n = 1 + cluster.Pick(3);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(cluster.Change());
      }
      h.Send(batch);
      if (step == 20) {
        h.Status(SyncStatus::kInSync);
      }
      if (step > 20 && cluster.Pick(15) == 0) {
        // A resync: every item again, between the two statuses.
        h.Status(SyncStatus::kResync);
        h.Send(cluster.Snapshot(backend::api::UpdateType::kUpdated));
        h.Status(SyncStatus::kInSync);
      }
      if (cluster.Pick(3) == 0) {
        h.Settle();
        ExpectConsistent(h.Model(0));
      } else if (cluster.Pick(2) == 0) {
        h.Tick();  // a flush, or none, part-way through the changes
      }
    }
    h.Send({cluster.Ready()});
    h.Settle();
    ExpectConsistent(h.Model(0));
    EXPECT_EQ(h.Model(1).Texts(), h.Model(0).Texts());

    // The fresh graph's sets stay counted in the process's gauge for as long as it runs.
    const double beforeFresh = ActiveLocalSelectorsGauge().Value();
    GraphHarness fresh({.config = VXLANConfig(), .outputs = 1});
    fresh.Send(cluster.Snapshot(backend::api::UpdateType::kNew));
    fresh.Status(SyncStatus::kInSync);
    fresh.Settle();
    EXPECT_EQ(h.Model(0).AllItems(), fresh.Model(0).AllItems())
        << "graph:\n" << h.Model(0).Dump() << "fresh:\n" << fresh.Model(0).Dump();
    EXPECT_EQ(h.Model(0).IPSets(), fresh.Model(0).IPSets());
    const double freshSets = ActiveLocalSelectorsGauge().Value() - beforeFresh;
    EXPECT_EQ(freshSets, static_cast<double>(fresh.Model(0).IPSets().size()));
    EXPECT_EQ(h.LastStats(), fresh.LastStats()) << h.LastStats().String() << " != " << fresh.LastStats().String();
    for (const std::string& name : kCountGauges) {
      if (name.starts_with("tovak_cluster_")) {
        EXPECT_EQ(MetricIn(h.Scrape(), name), MetricIn(fresh.Scrape(), name)) << name;
      }
    }

    h.Send(cluster.DeleteAll());
    h.Settle();
    EXPECT_THAT(h.Model(0).AllItems(), IsEmpty()) << h.Model(0).Dump();
    EXPECT_THAT(h.Model(0).IPSets(), IsEmpty());
    EXPECT_THAT(h.Model(0).Faults(), IsEmpty());
    EXPECT_EQ(ActiveLocalSelectorsGauge().Value(), selectorsBefore + freshSets);
    const std::string process = prometheus::ProcessRegistry().Scrape();
    EXPECT_EQ(MetricIn(process, "tovak_active_local_endpoints"), 0);
    EXPECT_EQ(MetricIn(process, "tovak_active_local_policies"), 0);

    // Deleted endpoints stay in the endpoint cache, marked, until the grace period ends.
    propertytesting::ExpectOnlyDeletedEndpoints(*h.Caches());
    h.Advance(std::chrono::seconds(10));
    ExpectCachesEmpty(*h.Caches());
    EXPECT_EQ(h.LastStats(), StatsUpdate{}) << h.LastStats().String();
    EXPECT_GT(h.StatsReports(), 0u);
    const std::string scrape = h.Scrape();
    for (const std::string& name : kCountGauges) {
      EXPECT_EQ(MetricIn(scrape, name), 0) << name;
    }
  }
  EXPECT_THAT(logs.LinesAt(platform::log::Level::kPanic), IsEmpty());
}

}  // namespace
}  // namespace nerova::tovak::calc
