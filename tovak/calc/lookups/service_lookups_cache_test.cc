/*
 * Feeds services through a real dispatcher into an index and checks which service port name comes
 * back for a destination address, port and protocol, or for a node port. Small helpers build the
 * keys, specs and 16-byte addresses used as input. Where several ports share one index key, the
 * answer keeps the parts they agree on and puts "*" for the rest. In the dispatcher tests the
 * cache is registered before the first update, because it learns of services from the updates it
 * receives. Later tests cover replacement, deletion, keys of another type and metric registration.
 */
#include "tovak/calc/lookups/service_lookups_cache.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/values.h"
#include "tests/support/calc/updates.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
namespace core = platform::k8s::core;
using tests::calc::Deletion;
using tests::calc::Put;

// Protocol numbers as the IP header carries them. Lookups take these numbers while the service
// specs below hold the names "TCP" and "UDP", so each expected answer also checks the translation
// between the two.
constexpr int kTCP = 6;
constexpr int kUDP = 17;

model::ResourceKey SvcKey(std::string ns, std::string name) {
  return model::ResourceKey{.name = std::move(name), .namespaceName = std::move(ns),
                            .kind = std::string(model::kKindKubernetesService)};
}

core::ServicePort Port(std::string name, std::string proto, int32_t port, int32_t nodePort = 0) {
  return core::ServicePort{.name = std::move(name), .protocol = std::move(proto), .port = port, .nodePort = nodePort};
}

core::Service Svc(std::vector<std::string> clusterIPs, std::vector<core::ServicePort> ports,
                  std::vector<std::string> externalIPs = {}) {
  core::Service s;
  s.spec.clusterIPs = std::move(clusterIPs);
  // Kubernetes keeps clusterIP equal to the first entry of clusterIPs, and this helper does the
  // same. An empty list leaves clusterIP unset.
  if (!s.spec.clusterIPs.empty()) s.spec.clusterIP = s.spec.clusterIPs.front();
  s.spec.ports = std::move(ports);
  s.spec.externalIPs = std::move(externalIPs);
  return s;
}

IPBytes IP(std::string_view text) {
  auto ip = IPStringToArray(text);
  // A text that does not parse fails the test here but does not stop it; the zero address returned
  // below keeps the caller from reading an empty optional.
  EXPECT_TRUE(ip) << text;
  return ip.value_or(IPBytes{});
}

TEST(IPStringToArray, Forms) {
  // An IPv4 address takes the last four bytes, after ten zero bytes and ff ff. The three spellings
  // below must give the same bytes, or one address would end up under several index keys.
  const IPBytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 96, 0, 10};
  EXPECT_EQ(IPStringToArray("10.96.0.10"), mapped);
  EXPECT_EQ(IPStringToArray("10.96.0.10/12"), mapped);  // the text before "/", unmasked
  EXPECT_EQ(IPStringToArray("::ffff:10.96.0.10"), mapped);
  const IPBytes v6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(IPStringToArray("fd00::1"), v6);
  for (const auto* bad : {"", "None", "nonsense", "10.0.0.300", "/24"}) {
    EXPECT_EQ(IPStringToArray(bad), std::nullopt) << bad;
  }
}

// Services registered on a real dispatcher, then one row per question asked of the cache.
TEST(ServiceLookupsCache, AnswersFromTheIndex) {
  prometheus::Registry registry;
  auto metrics = RegisterLookupsCacheMetrics(registry);
  ASSERT_TRUE(metrics);
  tovak::dispatcher::Dispatcher root;
  ServiceLookupsCache cache(metrics->services);
  cache.RegisterWith({.allUpdates = &root});

  // Both ports are number 53 on one address and differ in protocol, so they stay separate entries
  // and do not merge.
  root.OnUpdate(Put(SvcKey("kube-system", "dns"), Svc({"10.96.0.10"}, {Port("dns", "UDP", 53), Port("dns-tcp", "TCP", 53)})));
  // Two services of one namespace sharing an external address and port, with different port names.
  root.OnUpdate(Put(SvcKey("shop", "web"), Svc({"10.96.1.1"}, {Port("http", "TCP", 80, 30080)}, {"192.0.2.7"})));
  root.OnUpdate(Put(SvcKey("shop", "web2"), Svc({"10.96.1.2"}, {Port("www", "TCP", 80, 30081)}, {"192.0.2.7"})));
  // Two differently named ports without node ports, one protocol: node port 0 merges to "*".
  root.OnUpdate(Put(SvcKey("shop", "multi"), Svc({"fd00::5"}, {Port("a", "TCP", 81), Port("b", "TCP", 82)})));
  // Headless, with a load-balancer address that is not indexed.
  auto headless = Svc({"None"}, {Port("grpc", "TCP", 9000, 31000)});
  headless.spec.loadBalancerIP = "198.51.100.9";
  root.OnUpdate(Put(SvcKey("shop", "headless"), headless));
  // Another kind is ignored.
  root.OnUpdate(Put(model::ResourceKey{.name = "np", .namespaceName = "shop", .kind = "NetworkPolicy"},
                    Svc({"10.9.9.9"}, {Port("x", "TCP", 1)})));
  // The five are dns, web, web2, multi and headless. The value stored under the NetworkPolicy key
  // is a service too, yet it is not counted, so the kind in the key decides.
  EXPECT_EQ(metrics->services->Value(), 5);

  struct Row {
    std::string name;
    std::string ip;
    int port;
    int proto;
    // No value means the lookup must report not found and hand back a default-constructed name.
    std::optional<ServicePortName> want;
  };
  const std::vector<Row> rows = {
      {"cluster address, IPv4-mapped", "::ffff:10.96.0.10", 53, kUDP, ServicePortName{"kube-system", "dns", "dns", "UDP"}},
      {"other protocol, same port", "10.96.0.10", 53, kTCP, ServicePortName{"kube-system", "dns", "dns-tcp", "TCP"}},
      {"no address entry: node-port fallback ignores the address", "10.0.0.1", 30080, kTCP,
       ServicePortName{"shop", "web", "http", "TCP"}},
      {"shared external address merges", "192.0.2.7", 80, kTCP, ServicePortName{"shop", "*", "*", "TCP"}},
      {"IPv6 cluster address", "fd00::5", 82, kTCP, ServicePortName{"shop", "multi", "b", "TCP"}},
      {"headless has no address entries", "198.51.100.9", 9000, kTCP, std::nullopt},
      {"nothing at all", "10.96.0.10", 54, kUDP, std::nullopt},
  };
  for (const auto& row : rows) {
    // The address, port and protocol are tried first, then the node port alone. The headless row
    // finds nothing because it asks for port 9000, whereas that service's node port is 31000.
    auto [got, found] = cache.GetServiceFromPreDNATDest(IP(row.ip), row.port, row.proto);
    EXPECT_EQ(found, row.want.has_value()) << row.name;
    if (row.want) {
      EXPECT_EQ(got, *row.want) << row.name;
    } else {
      EXPECT_EQ(got, ServicePortName{}) << row.name;
    }
  }

  // Node port 0 holds every port without a node port: dns (UDP) alone, and for TCP dns-tcp
  // and multi's a and b, so everything but the protocol merges.
  EXPECT_EQ(cache.GetNodePortService(0, kUDP), std::pair(ServicePortName{"kube-system", "dns", "dns", "UDP"}, true));
  EXPECT_EQ(cache.GetNodePortService(0, kTCP), std::pair(ServicePortName{"*", "*", "*", "TCP"}, true));
  // A service without address entries can still be found through its node port.
  EXPECT_EQ(cache.GetNodePortService(31000, kTCP), std::pair(ServicePortName{"shop", "headless", "grpc", "TCP"}, true));
  EXPECT_EQ(cache.GetNodePortService(31001, kTCP), std::pair(ServicePortName{}, false));

  // The spec comes back whole, including the load-balancer address that the index leaves out.
  auto [spec, found] = cache.GetServiceSpecFromResourceKey(SvcKey("shop", "headless"));
  EXPECT_TRUE(found);
  EXPECT_EQ(spec, headless.spec);
}

TEST(ServiceLookupsCache, UpdatesReplaceAndDeletionsRemove) {
  tovak::dispatcher::Dispatcher root;
  ServiceLookupsCache cache;
  cache.RegisterWith({.allUpdates = &root});
  const auto key = SvcKey("shop", "web");
  const IPBytes ip = IP("10.96.1.1");

  root.OnUpdate(Put(key, Svc({"10.96.1.1"}, {Port("http", "TCP", 80, 30080), Port("alt", "TCP", 80, 30081)})));
  // One service's two ports on one key merge into a single "*" entry.
  EXPECT_EQ(cache.GetServiceFromPreDNATDest(ip, 80, kTCP).first.port, "*");

  // Renaming the ports replaces every entry of the service.
  root.OnUpdate(Put(key, Svc({"10.96.1.1"}, {Port("web", "TCP", 80, 30080)})));
  EXPECT_EQ(cache.GetServiceFromPreDNATDest(ip, 80, kTCP), std::pair(ServicePortName{"shop", "web", "web", "TCP"}, true));
  EXPECT_EQ(cache.GetNodePortService(30080, kTCP).first.port, "web");
  // Node port 30081 belonged to "alt", which the new spec no longer has. An update that merely
  // added entries would leave it behind.
  EXPECT_FALSE(cache.GetNodePortService(30081, kTCP).second);

  // An identical `spec` changes nothing (a second copy would make the answer merge with itself
  // and removal would leave one behind).
  root.OnUpdate(Put(key, Svc({"10.96.1.1"}, {Port("web", "TCP", 80, 30080)})));
  root.OnUpdate(Deletion(key));
  EXPECT_FALSE(cache.GetServiceFromPreDNATDest(ip, 80, kTCP).second);
  EXPECT_FALSE(cache.GetNodePortService(30080, kTCP).second);
  EXPECT_FALSE(cache.GetServiceSpecFromResourceKey(key).second);
  root.OnUpdate(Deletion(key));  // unknown: nothing happens
}

TEST(ServiceLookupsCache, UnexpectedKeysAreLoggedAndIgnored) {
  tests::LogCapture logs;
  ServiceLookupsCache cache;
  // The handler is called directly, with no dispatcher in between, so that a key which is not a
  // ResourceKey reaches it.
  EXPECT_FALSE(cache.OnResourceUpdate(Put(model::ProfileRulesKey{.profileKey = {.name = "p"}}, model::ProfileRules{})));
  EXPECT_EQ(logs.LinesAt(platform::log::Level::kError).size(), 1u);
}

TEST(LookupsCacheMetrics, RegisteredOnceEach) {
  prometheus::Registry registry;
  ASSERT_TRUE(RegisterLookupsCacheMetrics(registry));
  // The second call fails because the metric names are already taken in this registry.
  EXPECT_FALSE(RegisterLookupsCacheMetrics(registry));
  const std::string scrape = registry.Scrape();
  for (const auto* name : {"tovak_collector_lookupcache_endpoints", "tovak_collector_lookupcache_networksets",
                           "tovak_collector_lookupcache_services"}) {
    EXPECT_NE(scrape.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(scrape.find("tovak_collector_lookups_cache_policies"), std::string::npos);
}

}  // namespace
}  // namespace nerova::tovak::calc
