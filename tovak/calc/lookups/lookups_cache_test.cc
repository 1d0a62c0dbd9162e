/*
 * Checks that the combined cache object passes lookups on to the right cache and that mock data
 * reaches them all. One entry of each kind is put in and read back, then the endpoint and the rule
 * are removed again with null entries.
 */
#include "tovak/calc/lookups/lookups_cache.h"

#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "tests/support/calc/updates.h"

#include <gtest/gtest.h>

namespace nerova::tovak::calc {
namespace {

namespace model = backend::model;
using rules::RuleAction;
using rules::RuleDir;

TEST(LookupsCache, ForwardsAndTakesMockData) {
  prometheus::Registry registry;
  auto metrics = RegisterLookupsCacheMetrics(registry);
  ASSERT_TRUE(metrics);
  auto caches = NewLookupsCache(*metrics);

  const IPBytes addr = *IPStringToArray("10.0.0.7");
  CommonEndpointData common{.endpointKey = model::HostEndpointKey{.hostname = "n", .endpointID = "eth0"},
                            .key = model::Key(model::HostEndpointKey{.hostname = "n", .endpointID = "eth0"}),
                            .ips = {addr}};
  auto record = std::make_shared<const RemoteEndpointData>(common);
  const auto prefix = NFLOGPrefixKeyFromString("API0|gnp/x");
  auto rule = std::make_shared<const RuleID>(
      NewRuleID("GlobalNetworkPolicy", "default", "x", "", 0, RuleDir::kIngress, RuleAction::kAllow));
  model::NetworkSet set;
  set.nets = std::vector<net::IPNet>{net::MustParseCIDR("10.9.0.0/16")};
  platform::k8s::core::Service svc;
  svc.spec.clusterIPs = {"10.96.0.1"};
  svc.spec.ports = {{.name = "https", .protocol = "TCP", .port = 443}};
  const model::ResourceKey svcKey{.name = "kubernetes", .namespaceName = "default",
                                  .kind = std::string(model::kKindKubernetesService)};
  caches->SetMockData({{addr, record}}, {{prefix, rule}}, {{model::NetworkSetKey{.name = "g"}, set}},
                      {{svcKey, svc}});

  auto [ep, found] = caches->GetEndpoint(addr);
  EXPECT_TRUE(found);
  // Pointer equality shows the very record passed in is handed out, not a copy.
  EXPECT_EQ(ep, record);
  EXPECT_TRUE(caches->GetEndpointKeys().empty());  // only the address list was filled
  EXPECT_EQ(caches->GetRuleIDFromNFLOGPrefix(prefix), rule);
  // Mock rules carry the number 0, whatever the rule is.
  EXPECT_EQ(caches->GetID64FromNFLOGPrefix(prefix), 0u);
  const IPBytes inSet = *IPStringToArray("10.9.1.1");
  // Both calls search with an empty namespace and must give the same record. Two nulls would also
  // be equal, so the next check makes sure something was found.
  EXPECT_EQ(caches->GetNetworkSet(inSet).first, caches->GetNetworkSetWithNamespace(inSet, "").first);
  EXPECT_TRUE(caches->GetNetworkSet(inSet).second);
  // Address, port 443 and protocol 6 (TCP) must all match the service's cluster IP and port.
  EXPECT_EQ(caches->GetServiceFromPreDNATDest(*IPStringToArray("10.96.0.1"), 443, 6).first.name, "kubernetes");
  EXPECT_TRUE(caches->GetServiceSpecFromResourceKey(svcKey).second);
  // The gauges move because mock sets and services go through the regular updates.
  EXPECT_EQ(metrics->networkSets->Value(), 1);
  EXPECT_EQ(metrics->services->Value(), 1);
  // A network set's record is not an endpoint, and the endpoint cache must not report it as
  // deleted.
  EXPECT_FALSE(caches->IsEndpointDeleted(*caches->GetNetworkSet(inSet).first));

  // Null entries drop what is there.
  caches->SetMockData({{addr, nullptr}}, {{prefix, nullptr}}, {}, {});
  EXPECT_FALSE(caches->GetEndpoint(addr).second);
  EXPECT_EQ(caches->GetRuleIDFromNFLOGPrefix(prefix), nullptr);
  // The test never adds DRI, so finding it shows that the null entry erased one prefix and left
  // the cache's own entries alone.
  EXPECT_NE(caches->GetRuleIDFromNFLOGPrefix(NFLOGPrefixKeyFromString("DRI")), nullptr);
}

}  // namespace
}  // namespace nerova::tovak::calc
