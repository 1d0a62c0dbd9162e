#include "tovak/calc/lookups/endpoint_lookups_cache.h"

#include "lib/backend/model/values.h"
#include "tests/support/calc/updates.h"
#include "tovak/calc/lookups/endpoint_lookups_cache_testing.h"

#include <absl/strings/str_split.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace endpointcachetesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using namespace std::chrono_literals;
using tests::calc::Deletion;
using tests::calc::Put;
using ::testing::UnorderedElementsAre;

TEST(EndpointLookupsCache, SameAddressOrderingAndRecords) {
  Fixture f;
  const auto k1 = Wep("node-b", "one"), k2 = Wep("node-b", "two");
  f.remote.OnUpdate(Put(k1, WepValue({"10.0.0.1/32", "fd00::1/128"})));
  f.remote.OnUpdate(Put(k2, WepValue({"10.0.0.1/32"})));
  EXPECT_EQ(f.Find("10.0.0.1"), K(k2));
  EXPECT_EQ(f.Find("::ffff:10.0.0.1"), K(k2));
  f.remote.OnUpdate(Put(k1, WepValue({"10.0.0.1/32", "fd00::1/128"})));  // the earlier one's update
  EXPECT_EQ(f.Find("10.0.0.1"), K(k2));
  f.remote.OnUpdate(Deletion(k2));
  f.clock.Advance(10s);
  EXPECT_EQ(f.Find("10.0.0.1"), K(k1));

  // Dropping an address: that one no longer finds it, the kept one still does.
  f.remote.OnUpdate(Put(k1, WepValue({"fd00::1/128"})));
  EXPECT_EQ(f.Find("10.0.0.1"), "none");
  EXPECT_EQ(f.Find("fd00::1"), K(k1));

  // A remote record has no match data; a host endpoint's.
  auto [ep, found] = f.cache->GetEndpoint(A("fd00::1"));
  EXPECT_FALSE(ep->IsLocal());
  EXPECT_EQ(ep->IngressMatchData(), nullptr);
  EXPECT_EQ(ep->EgressMatchData(), nullptr);
  model::HostEndpoint hep;
  hep.expectedIPv4Addrs = std::vector<net::IP>{net::MustParseIP("192.168.1.1")};
  const model::HostEndpointKey hk{.hostname = "node-b", .endpointID = "eth0"};
  f.remote.OnUpdate(Put(hk, hep));
  auto [h, hfound] = f.cache->GetEndpoint(A("192.168.1.1"));
  ASSERT_TRUE(hfound);
  EXPECT_TRUE(h->IsHostEndpoint());
  EXPECT_EQ(h->GenerateName(), "");
  EXPECT_EQ(f.Gauge(), 2);

  // Deleting what the cache never held: nothing, no pending removal.
  f.remote.OnUpdate(Deletion(Wep("node-b", "never")));
  EXPECT_EQ(f.cache->PendingRemovals(), 0u);

  f.remote.OnUpdate(Deletion(hk));
  const std::string dump = f.cache->DumpEndpoints();
  std::vector<std::string> lines = absl::StrSplit(dump, '\n');
  EXPECT_THAT(lines, UnorderedElementsAre("fd00::1: WEP(node-b/k8s/ns1/one/eth0)", "192.168.1.1: HEP(node-b/eth0)",
                                          "-------", "WEP(node-b/k8s/ns1/one/eth0): fd00::1", "HEP(node-b/eth0): deleted"));
  EXPECT_EQ(lines[2], "-------");
}

// The grace period after a deletion, a store within it, and the stale-removal sequence.
TEST(EndpointLookupsCache, GracePeriodOnAFakeClock) {
  Fixture f;
  const auto k = Wep("node-b", "one");
  f.remote.OnUpdate(Put(k, WepValue({"10.0.0.1/32"})));
  auto [ep, _] = f.cache->GetEndpoint(A("10.0.0.1"));
  EXPECT_EQ(f.Gauge(), 1);

  f.remote.OnUpdate(Deletion(k));
  f.clock.Advance(9999ms);
  EXPECT_TRUE(f.cache->IsEndpointDeleted(*ep));
  EXPECT_TRUE(f.cache->GetAllEndpointData().empty());
  EXPECT_EQ(f.cache->GetEndpointKeys().size(), 1u);
  EXPECT_EQ(f.Find("10.0.0.1"), K(k));
  f.remote.OnUpdate(Deletion(k));  // a second deletion does not restart the period
  f.clock.Advance(1ms);
  EXPECT_EQ(f.Find("10.0.0.1"), "none");
  EXPECT_TRUE(f.cache->GetEndpointKeys().empty());
  EXPECT_EQ(f.Gauge(), 0);

  // Stored again within the period: findable throughout, no longer deleted.
  f.remote.OnUpdate(Put(k, WepValue({"10.0.0.1/32"})));
  f.remote.OnUpdate(Deletion(k));
  f.clock.Advance(5s);
  f.remote.OnUpdate(Put(k, WepValue({"10.0.0.1/32"})));
  auto [again, found] = f.cache->GetEndpoint(A("10.0.0.1"));
  EXPECT_FALSE(f.cache->IsEndpointDeleted(*again));
  // Deleted once more at 8 s: the first removal, due at 10 s, is stale and must not act.
  f.clock.Advance(3s);
  f.remote.OnUpdate(Deletion(k));
  f.clock.Advance(2s);
  EXPECT_EQ(f.Find("10.0.0.1"), K(k));
  EXPECT_TRUE(f.cache->IsEndpointDeleted(*again));
  f.clock.Advance(7999ms);
  EXPECT_EQ(f.Find("10.0.0.1"), K(k));
  f.clock.Advance(1ms);
  EXPECT_EQ(f.Find("10.0.0.1"), "none");
  EXPECT_EQ(f.cache->PendingRemovals(), 0u);

  // A new endpoint takes a marked one's address: the marked one leaves that list at once, and
  // its removal leaves the new one's entry in place.
  const auto k2 = Wep("node-b", "two");
  f.remote.OnUpdate(Put(k, WepValue({"10.0.0.1/32", "10.0.0.2/32"})));
  f.remote.OnUpdate(Deletion(k));
  f.remote.OnUpdate(Put(k2, WepValue({"10.0.0.1/32"})));
  EXPECT_EQ(f.Find("10.0.0.1"), K(k2));
  EXPECT_EQ(f.Find("10.0.0.2"), K(k));
  f.clock.Advance(10s);
  EXPECT_EQ(f.Find("10.0.0.1"), K(k2));
  EXPECT_EQ(f.Find("10.0.0.2"), "none");

  // Marked without a removal: a store keeps the mark.
  auto [mk, mfound] = f.cache->GetEndpoint(A("10.0.0.1"));
  f.cache->MarkEndpointForDeletion(*mk);
  f.remote.OnUpdate(Put(k2, WepValue({"10.0.0.1/32"})));
  EXPECT_TRUE(f.cache->IsEndpointDeleted(*mk));
  EXPECT_EQ(f.cache->PendingRemovals(), 0u);
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// 10,000 endpoints deleted at once on the real clock: one alarm removes them all, and the
// process never holds a thread per removal.
TEST(EndpointLookupsCache, TenThousandDeletionsWithoutAThreadEach) {
  prometheus::Registry registry;
  auto metrics = RegisterLookupsCacheMetrics(registry);
  ASSERT_TRUE(metrics);
  auto cache = NewEndpointLookupsCache({.deletionDelay = 200ms, .endpointsGauge = metrics->endpoints});
  dispatcher::Dispatcher all, remote;
  cache->RegisterWith({.allUpdates = &all, .remoteEndpoints = &remote});
  constexpr int kCount = 10000;
  for (int i = 0; i < kCount; ++i) {
    remote.OnUpdate(Put(Wep("node-b", "p" + std::to_string(i)),
                        WepValue({"10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32"})));
  }
  const int before = ThreadCount();
  for (int i = 0; i < kCount; ++i) remote.OnUpdate(Deletion(Wep("node-b", "p" + std::to_string(i))));
  int most = before;
  // Waits for the removals however slow the machine; the check is on threads, not time.
  while (metrics->endpoints->Value() > 0) {
    most = std::max(most, ThreadCount());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(most - before, 4);
  EXPECT_EQ(cache->PendingRemovals(), 0u);
  EXPECT_TRUE(cache->GetEndpointKeys().empty());
}

}  // namespace
}  // namespace nerova::tovak::calc
