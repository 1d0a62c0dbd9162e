/*
 * Sends node resources through the fixture's all-updates dispatcher and checks which node name an
 * address then finds. One test takes two nodes through their life in order: both stored with a
 * shared tunnel address, one deleted, the other sent again unchanged and then with a new address.
 * Its steps build on the cache state left by the earlier ones.
 */
#include "tovak/calc/lookups/endpoint_lookups_cache.h"

#include "lib/apis/internalapi/node.h"
#include "tests/support/calc/updates.h"
#include "tovak/calc/lookups/endpoint_lookups_cache_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace endpointcachetesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
namespace internalapi = apis::internalapi;
using tests::calc::Deletion;
using tests::calc::Put;

internalapi::Node Node(std::string bgpAddr, std::string vxlan = "", std::string ipip = "", std::string wg = "") {
  internalapi::Node node;
  // The BGP part is present when either of its two addresses is given, so an IPIP address alone
  // yields one with an empty ipv4Address.
  if (!bgpAddr.empty() || !ipip.empty()) {
    node.spec.bgp = internalapi::NodeBGPSpec{.ipv4Address = bgpAddr, .ipv4IPIPTunnelAddr = ipip};
  }
  node.spec.ipv4VXLANTunnelAddr = vxlan;
  if (!wg.empty()) node.spec.wireguard = internalapi::NodeWireguardSpec{.interfaceIPv4Address = wg};
  return node;
}

model::ResourceKey NodeKey(std::string name) {
  return {.name = std::move(name), .kind = std::string(internalapi::kKindNode)};
}

TEST(EndpointLookupsCache, NodesByAddress) {
  Fixture f;
  f.all.OnUpdate(Put(NodeKey("n1"), Node("10.0.0.1/24", "172.16.0.9", "None", "172.20.0.1")));
  f.all.OnUpdate(Put(NodeKey("n2"), Node("10.0.0.2", "172.16.0.9")));
  struct Row {
    std::string addr;
    std::pair<std::string, bool> want;
  };
  for (const auto& row : std::vector<Row>{{"10.0.0.1", {"n1", true}},
                                          {"172.20.0.1", {"n1", true}},
                                          {"10.0.0.2", {"n2", true}},
                                          {"172.16.0.9", {"", false}},  // shared tunnel address
                                          {"10.0.0.0", {"", false}}}) {
    EXPECT_EQ(f.cache->GetNode(A(row.addr)), row.want) << row.addr;
  }
  f.all.OnUpdate(Deletion(NodeKey("n2")));
  // With n2 gone the shared address has a single holder again, which is what GetNode requires.
  EXPECT_EQ(f.cache->GetNode(A("172.16.0.9")).first, "n1");
  EXPECT_FALSE(f.cache->GetNode(A("10.0.0.2")).second);
  // An identical `spec`: no change; a changed address: the old one no longer finds the node.
  f.all.OnUpdate(Put(NodeKey("n1"), Node("10.0.0.1/24", "172.16.0.9", "None", "172.20.0.1")));
  EXPECT_TRUE(f.cache->GetNode(A("10.0.0.1")).second);
  f.all.OnUpdate(Put(NodeKey("n1"), Node("10.0.0.3")));
  EXPECT_FALSE(f.cache->GetNode(A("10.0.0.1")).second);
  EXPECT_FALSE(f.cache->GetNode(A("172.16.0.9")).second);
  EXPECT_EQ(f.cache->GetNode(A("10.0.0.3")).first, "n1");
}

}  // namespace
}  // namespace nerova::tovak::calc
