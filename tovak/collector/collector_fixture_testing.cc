// The collector's tests' fixtures.

#include "tovak/collector/collector_testing.h"

namespace nerova::tovak::collector::testing {

CollectorFixture::CollectorFixture() : caches(NewTestCaches(clock)) {
  auto m = RegisterMetrics(registry);
  EXPECT_TRUE(m.ok());
  // EXPECT_TRUE records a failure but lets the constructor go on, so the result is checked again
  // before it is dereferenced.
  if (m.ok()) {
    metrics = *m;
  }
}

CollectorFixture::~CollectorFixture() = default;

std::unique_ptr<CollectorImpl> CollectorFixture::Make(Config config, stdx::clock::Clock* useClock) {
  // A given useClock drives the collector alone; the cache keeps the fixture's clock.
  auto c = std::make_unique<CollectorImpl>(*caches, std::move(config), metrics, useClock ? *useClock : clock);
  c->RegisterMetricsReporter(first);
  c->RegisterMetricsReporter(second);
  return c;
}

void CollectorFixture::SetEndpoints(const std::vector<std::pair<std::string, calc::EndpointDataPtr>>& endpoints) {
  std::vector<std::pair<calc::IPBytes, calc::EndpointDataPtr>> byAddress;
  for (const auto& [ip, ep] : endpoints) {
    byAddress.emplace_back(Addr(ip), ep);
  }
  SetTestEndpoints(*caches, byAddress);
}

void CollectorFixture::MarkDeleted(const std::string& ip) {
  // A failed ASSERT_TRUE returns from this function only, so the calling test goes on.
  ASSERT_TRUE(MarkTestEndpointDeleted(*caches, Addr(ip))) << ip;
}

PendingTest::PendingTest() {
  calc::MatchData egress;
  egress.PolicyMatches = {{{"GlobalNetworkPolicy", "", "allow-out"}, 0}};
  SetEndpoints({{"10.0.0.1", LocalEndpoint("ns/a", "10.0.0.1", {}, egress)},
                {"10.0.0.2", LocalEndpoint("ns/b", "10.0.0.2")}});
}

void PendingTest::AddRecords(CollectorImpl& c, int n) {
  for (int i = 0; i < n; ++i) {
    // The first port wraps after 60000 and the second then goes up, so each i gives a different
    // pair: 59999 gives 60000 and 1, 60000 gives 1 and 2. A second call starts again from the same
    // pairs.
    c.ConvertDataplaneStatsAndApplyUpdate(*Stats("10.0.0.1", "10.1.0.1", "udp", 1 + i % 60000, 1 + i / 60000));
  }
}

}  // namespace nerova::tovak::collector::testing
