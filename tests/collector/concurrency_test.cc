// The collector's tasks against the calculation graph's: the statistics task reading the lookup
// caches and evaluating under the store's read lock, the dataplane-info task applying the
// graph's messages under its write lock, the graph's task writing the caches, and producers
// sending DataplaneStats, all at once (run under the thread sanitizer).

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "tests/support/calc/dataplane_model.h"
#include "tests/support/calc/updates.h"
#include "tests/support/results.h"
#include "tovak/collector/collector_testing.h"
#include "tovak/config/config.h"
#include "tovak/dataplane/external/reader.h"

#include <gtest/gtest.h>

#include <thread>

namespace nerova::tovak::collector {
namespace {

namespace model = backend::model;
using namespace testing;  // NOLINT: the collector's test helpers
using tests::calc::GraphHarness;
using tests::calc::Put;

model::WorkloadEndpoint Endpoint(const std::string& cidr) {
  model::WorkloadEndpoint e;
  e.state = "active";
  e.name = "cali0";
  e.labels = stdx::uniquelabels::Make(std::map<std::string, std::string>{{"app", "web"}});
  e.ipv4Nets = std::vector<net::IPNet>{net::MustParseCIDR(cidr)};
  return e;
}

model::Policy Policy(int order, const std::string& action) {
  model::Policy p;
  p.tier = "default";
  p.order = order;
  p.selector = "all()";
  p.inboundRules = std::vector<model::Rule>{model::Rule{.action = action}};
  p.outboundRules = std::vector<model::Rule>{model::Rule{.action = action}};
  return p;
}

model::WorkloadEndpointKey Wep(int i) {
  return model::WorkloadEndpointKey{
      .hostname = "node1", .orchestratorID = "k8s", .workloadID = "ns/w" + std::to_string(i), .endpointID = "eth0"};
}

TEST_F(CollectorFixture, TheCollectorsTasksBesideTheGraphs) {
  config::Config conf = config::New();
  conf.TovakHostname = "node1";
  GraphHarness h({.config = conf, .outputs = 1, .testOutputs = 1, .lookupsCache = true});
  Config config = TestConfig("Continuous");
  config.PolicyStoreManager = std::make_shared<CountingStoreManager>();
  auto c = std::make_unique<CollectorImpl>(*h.Caches(), config, metrics, clock);
  c->RegisterMetricsReporter(first);
  c->SetDataplaneInfoReader(dataplane::external::NewDataplaneInfoReader(h.TestOutput(0)));
  ASSERT_OK(c->Start());

  constexpr int kEndpoints = 16;
  std::vector<backend::api::Update> start = {
      Put(model::TierKey{.name = "default"}, model::Tier{.order = 1000, .defaultAction = "Deny"}),
      Put(model::PolicyKey{.name = "p", .namespaceName = "", .kind = "GlobalNetworkPolicy"}, Policy(10, "allow"))};
  for (int i = 1; i <= kEndpoints; ++i) {
    start.push_back(Put(Wep(i), Endpoint("10.0.0." + std::to_string(i) + "/32")));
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
    h.Send({Put(Wep(i), Endpoint("10.0.1." + std::to_string(i) + "/32")),
            Put(Wep(100 + round), Endpoint("10.0.0." + std::to_string(i) + "/32")),
            Put(model::PolicyKey{.name = "p", .namespaceName = "", .kind = "GlobalNetworkPolicy"},
                Policy(10 + round, round % 2 ? "deny" : "allow"))});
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
