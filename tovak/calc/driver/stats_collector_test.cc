// tovak/calc/driver/stats_collector_test.cc: the cluster statistics collector on a graph's root
// dispatcher, with its own registry and a recording callback.

#include "tovak/calc/driver/stats_collector.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "tovak/calc/active_rules_calculator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;
using backend::api::UpdateType;

// Drives the collector through a real graph and checks the gauges and the sets of counts offered
// to a recording callback. Helpers build the keys and one-update batches, and the fixture wires
// registry, gauges, graph and collector, and can refuse a single offer. The last test does its own
// wiring, because the rules calculator must be on the graph before the collector registers.
// Updates other than deletions carry a dummy text, as the collector reads only the key and the
// update type.
Update Of(model::Key key, UpdateType type) {
  Update u;
  u.key = std::move(key);
  if (type != UpdateType::kDeleted) {
    u.value = model::Value::Make(std::string("x"));
  }
  u.updateType = type;
  return u;
}
// The kind has to match kKindNode, or OnUpdate ignores the resource.
model::Key Node(std::string name) { return model::ResourceKey{.name = std::move(name), .kind = "Node"}; }
// The other parts of the key are fixed, so host and id alone tell two endpoints apart.
model::Key Wep(std::string host, std::string id) {
  return model::WorkloadEndpointKey{.hostname = std::move(host), .orchestratorID = "k8s", .workloadID = id,
                                    .endpointID = "eth0"};
}
model::Key Hep(std::string host) { return model::HostEndpointKey{.hostname = std::move(host), .endpointID = "eth0"}; }
model::Key HostConfig(std::string host) { return model::HostConfigKey{.hostname = std::move(host), .name = "Foo"}; }

// Members are destroyed in reverse order: the collector goes first, while the graph and the list
// its callback writes to still exist, and the registry that owns the gauges goes last.
struct Fixture {
  Fixture() {
    // The result is dereferenced unchecked, which holds because a new registry has none of the
    // names taken.
    metrics = *RegisterStatsCollectorMetrics(registry);
    collector = std::make_unique<StatsCollector>(
        [this](const StatsUpdate& s) -> Result<void> {
          // Recorded before the refusal, so the size of offered counts refused offers too.
          offered.push_back(s);
          if (failNext) {
            // Cleared at once, so exactly one offer is refused and the next one succeeds.
            failNext = false;
            return Error::New("queue full");
          }
          return Ok();
        },
        metrics);
    collector->RegisterWith(graph);
  }
  void Send(model::Key key, UpdateType type) { graph.OnUpdates({Of(std::move(key), type)}); }

  prometheus::Registry registry;
  StatsCollectorMetrics metrics;
  CalcGraph graph;
  std::vector<StatsUpdate> offered;
  bool failNext = false;
  std::unique_ptr<StatsCollector> collector;
};

// Each step's update and the counts (hosts, workload endpoints, host endpoints) after it; before
// the in-sync status only the gauges follow. A node, two endpoints and a per-host configuration
// key make one host until the last of them goes; other resources and keys without a host do not
// count; a deleted node never counted leaves no host behind.
TEST(StatsCollector, CountsHostsAndEndpointsByUpdateType) {
  Fixture f;
  struct Step {
    model::Key key;
    UpdateType type;
    double hosts, weps, heps;
  };
  // The key count of host "a" climbs to 4 with its node, two endpoints and configuration. The
  // updated endpoint leaves it there, and four deletions bring it to 0, which is when the hosts
  // drop from 2 to 1. Host "b" remains through its host endpoint. The host "never" goes from 0 to
  // -1 and is erased within the same step.
  const Step steps[] = {
      {Node("a"), UpdateType::kNew, 1, 0, 0},
      {Wep("a", "w1"), UpdateType::kNew, 1, 1, 0},
      {Wep("a", "w2"), UpdateType::kNew, 1, 2, 0},
      {HostConfig("a"), UpdateType::kNew, 1, 2, 0},
      {Hep("b"), UpdateType::kNew, 2, 2, 1},
      {Wep("a", "w1"), UpdateType::kUpdated, 2, 2, 1},
      {model::ResourceKey{.name = "p", .namespaceName = "ns", .kind = "NetworkPolicy"}, UpdateType::kNew, 2, 2, 1},
      {Wep("", "w9"), UpdateType::kNew, 2, 2, 1},
      {Node("a"), UpdateType::kDeleted, 2, 2, 1},
      {Wep("a", "w1"), UpdateType::kDeleted, 2, 1, 1},
      {Wep("a", "w2"), UpdateType::kDeleted, 2, 0, 1},
      {HostConfig("a"), UpdateType::kDeleted, 1, 0, 1},
      {Node("never"), UpdateType::kDeleted, 1, 0, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key.String() + " " + backend::api::ToString(step.type));
    f.Send(step.key, step.type);
    EXPECT_EQ(f.metrics.numHosts->Value(), step.hosts);
    EXPECT_EQ(f.metrics.numWorkloadEndpoints->Value(), step.weps);
    EXPECT_EQ(f.metrics.numHostEndpoints->Value(), step.heps);
  }
  EXPECT_TRUE(f.offered.empty()) << "nothing before the initial sync";
  // The status brings one report holding the totals of that moment, not one for each earlier step.
  f.graph.OnStatusUpdated(SyncStatus::kInSync);
  ASSERT_EQ(f.offered.size(), 1u);
  EXPECT_EQ(f.offered[0].String(),
            "calc.StatsUpdate{NumHosts:1, NumWorkloadEndpoints:0, NumHostEndpoints:1, NumTiers:0, NumPolicies:0, "
            "NumProfiles:0, NumALPPolicies:0}");
}

// Once in sync, unchanged counts are not offered again, changed ones are, and a failed offer is
// repeated with the same counts at the next report.
TEST(StatsCollector, OffersChangesOnceAndRetriesAFailure) {
  Fixture f;
  // The flag survives the next Send, because the callback is not called before the in-sync status;
  // the refusal therefore hits the in-sync report.
  f.failNext = true;
  f.Send(Wep("a", "w1"), UpdateType::kNew);
  f.graph.OnStatusUpdated(SyncStatus::kInSync);
  ASSERT_EQ(f.offered.size(), 1u) << "the in-sync report, refused";
  // This changes no count, but the refused set was not stored as the last one, so it still counts
  // as new. This time it is accepted.
  f.Send(Wep("a", "w1"), UpdateType::kUpdated);
  ASSERT_EQ(f.offered.size(), 2u) << "the refused counts again";
  EXPECT_EQ(f.offered[1], f.offered[0]);
  f.Send(Wep("a", "w1"), UpdateType::kUpdated);
  EXPECT_EQ(f.offered.size(), 2u) << "unchanged counts are not repeated";
  // The arguments are tiers, policies, profiles and application-layer policies, in that order.
  f.collector->UpdatePolicyCounts(2, 5, 7, 1);
  ASSERT_EQ(f.offered.size(), 3u);
  // Fields left out of the expected value are 0, here the host endpoints.
  EXPECT_EQ(f.offered[2], (StatsUpdate{.NumHosts = 1, .NumWorkloadEndpoints = 1, .NumTiers = 2, .NumPolicies = 5,
                                       .NumProfiles = 7, .NumALPPolicies = 1}));
  EXPECT_EQ(f.metrics.numProfiles->Value(), 7);
  // These three calls stop at different tests: equal policy counts, a status other than in-sync,
  // and an in-sync status after the first.
  f.collector->UpdatePolicyCounts(2, 5, 7, 1);
  f.graph.OnStatusUpdated(SyncStatus::kResync);
  f.graph.OnStatusUpdated(SyncStatus::kInSync);
  EXPECT_EQ(f.offered.size(), 3u) << "unchanged policy counts and later statuses report nothing";

  const std::string scrape = f.registry.Scrape();
  EXPECT_THAT(scrape, ::testing::HasSubstr("# HELP tovak_cluster_num_hosts Total number of nerova hosts in the "
                                           "cluster.\n# TYPE tovak_cluster_num_hosts gauge\ntovak_cluster_num_hosts 1\n"));
  // The registry already holds these names, so a second registration returns an error, which tests
  // as false.
  EXPECT_FALSE(RegisterStatsCollectorMetrics(f.registry)) << "registered once";
}

// On a graph with the active rules calculator, its store sizes reach the collector.
TEST(StatsCollector, TakesTheActiveRulesCalculatorsCounts) {
  prometheus::Registry registry;
  const StatsCollectorMetrics metrics = *RegisterStatsCollectorMetrics(registry);
  CalcGraph graph;
  // The calculator's registration takes a dispatcher for local endpoints; this test sends nothing
  // through it.
  dispatcher::Dispatcher local;
  graph.activeRulesCalculator = std::make_unique<ActiveRulesCalculator>();
  // Comes before the collector's RegisterWith, which sets its hook only on a calculator it finds
  // in the graph.
  graph.activeRulesCalculator->RegisterWith({.allUpdates = &graph.allUpdDispatcher, .localEndpoints = &local});
  std::vector<StatsUpdate> offered;
  StatsCollector collector(
      [&](const StatsUpdate& s) -> Result<void> {
        offered.push_back(s);
        return Ok();
      },
      metrics);
  collector.RegisterWith(graph);
  // Produces the first offer, with every count at 0.
  graph.OnStatusUpdated(SyncStatus::kInSync);
  Update tier;
  tier.key = model::TierKey{.name = "security"};
  tier.value = model::Value::Make(model::Tier{});
  tier.updateType = UpdateType::kNew;
  graph.OnUpdates({tier});
  // The second offer must come through the calculator's hook, since the collector registers no
  // handler for tier keys.
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[1].NumTiers, 1);
  EXPECT_EQ(metrics.numTiers->Value(), 1);
}

}  // namespace
}  // namespace nerova::tovak::calc
