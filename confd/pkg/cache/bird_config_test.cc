/*
 * Checks the text and fields of the BIRD records that GetBirdBGPConfig computes from cached nodes,
 * peers, pools, filters and settings. Most tests share one fixture: a batch of updates goes into a
 * Client, a record for IP version 4 or 6 is asked for, and its fields, its peering names or the
 * captured log lines are compared. Records are shared for as long as the cache revision stands, so
 * a test that wants a new computation has to apply a batch first. The last test goes the long way
 * instead, writing resources to a real etcd and reading them back through the syncer.
 */
#include "confd/pkg/cache/bird_config_internal.h"
#include "confd/pkg/cache/bird_config_testing.h"
#include "confd/pkg/cache/etcd_cluster_testing.h"
#include "confd/pkg/bgpfilter/bgpfilter.h"
#include "confd/pkg/cache/nerova_client.h"
#include "lib/apis/internalapi/node.h"
#include "platform/os/env.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace nerova::confd::cache {
namespace {

using namespace std::chrono_literals;
using store::BirdBGPConfig;
using store::BirdBGPPeer;
using testing::AddNode;
using testing::BGPConfig;
using testing::Filter;
using testing::NodeKey;
using testing::Peer;
using testing::Pool;

// The bound is 2147483647 - 1024 = 2147482623, the local preference that the export text gives a
// route of the normal metric 1024. Only a route with a lower metric passes it: metric 1023 becomes
// 2147482624 and gets preference 200. A test that sets another normal route priority has to expect
// another bound.
constexpr char kImportDefault[] =
    "if (defined(bgp_local_pref)&&(bgp_local_pref > 2147482623)) then\n      preference = 200;\n    accept;";
// Metric and local preference are each 2147483647 minus the other, so a metric of 1024 travels as
// 2147482623 and comes back as 1024. Filter calls go in ahead of nerova_export_to_bgp_peers; each
// has to end with a newline and four spaces for the text to match exactly.
std::string ExportDefault(bool iBGP, const std::string& calls = "") {
  return "if (defined(source) && source = RTS_BGP && defined(bgp_local_pref)) then {\n"
         "      krt_metric = 2147483647 - bgp_local_pref;\n    } else {\n"
         "      if (!defined(krt_metric)) then { krt_metric = 1024; }\n"
         "      bgp_local_pref = 2147483647 - krt_metric;\n    }\n    " +
         calls + "nerova_export_to_bgp_peers(" + (iBGP ? "true" : "false") + ");\n    reject;";
}

// Returns a pointer into c.peers, so the record has to outlive it; null when no peering has that
// name.
const BirdBGPPeer* FindPeer(const BirdBGPConfig& c, const std::string& name) {
  for (const BirdBGPPeer& p : c.peers) {
    if (p.name == name) {
      return &p;
    }
  }
  return nullptr;
}

// The names of the peerings, those beginning with one of prefixes when any are given.
std::vector<std::string> PeerNames(const BirdBGPConfig& c, std::vector<std::string> prefixes = {}) {
  // The record's own order is kept, so comparing the result with a list also checks the sorting.
  // It is by text: "Mesh_10_0_0_10" comes before "Mesh_10_0_0_9", because '1' sorts before '9'.
  std::vector<std::string> names;
  for (const BirdBGPPeer& p : c.peers) {
    if (prefixes.empty() ||
        std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& x) { return p.name.starts_with(x); })) {
      names.push_back(p.name);
    }
  }
  return names;
}

}  // namespace
}  // namespace nerova::confd::cache

namespace nerova::confd::store {
// GoogleTest finds this through the namespace of its argument, so it has to stand in
// nerova::confd::store and not among the test helpers. With it, a failed comparison of two whole
// peers prints their fields.
void PrintTo(const BirdBGPPeer& p, std::ostream* os) {
  *os << fmt::format(
      "{{name={} ip={} port={} as={} localAS={} type={} password={} ttl={} rr={} rrID={} source={} nhSelf={} "
      "nhKeep={} addPaths={} passive={} gr={} keepalive={} allowLocal={}\n import={}\n export={}}}",
      p.name, p.ip, p.port, p.asNumber, p.localASNumber, p.type, p.password, p.ttlSecurity, p.routeReflector,
      p.rrClusterID, p.sourceAddr, p.nextHopSelf, p.nextHopKeep, p.addPaths, p.passive, p.gracefulRestart,
      p.keepaliveTime, p.numAllowLocalAs, p.importFilter, p.exportFilter);
}
}  // namespace nerova::confd::store

namespace nerova::confd::cache {
namespace {

// GoogleTest builds a new fixture for each test, so no cache content, environment variable or log
// line carries over from one test to the next.
class BirdConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::SyncAll(client_); }

  // A failed computation is recorded as a test failure and answered with an empty record, so
  // callers can dereference the result without a check. Tests that expect an error call client_
  // directly.
  std::shared_ptr<const BirdBGPConfig> Get(int version) {
    auto c = client_.GetBirdBGPConfig(version);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : std::make_shared<const BirdBGPConfig>();
  }

  // The updates of one call go in as a single batch, so settings that must change together belong
  // in one Apply.
  void Apply(std::vector<backend::api::Update> batch) { client_.ProcessUpdates(batch, false); }

  // The lines since mark_ whose message holds part.
  size_t Count(std::string_view part) const {
    // Counts lines, not occurrences: a line that holds part twice adds one. With mark_ still at 0
    // the whole test so far is searched.
    auto lines = logs_.Lines();
    size_t n = 0;
    for (size_t i = mark_; i < lines.size(); ++i) {
      n += lines[i].message.find(part) != std::string::npos;
    }
    return n;
  }
  bool Has(std::string_view part) const { return Count(part) > 0; }
  // Ignores mark_, so a failure message shows the lines from before the mark as well.
  std::string Dump() const {
    std::string out;
    for (const auto& l : logs_.Lines()) {
      out += l.message + "\n";
    }
    return out;
  }

  // The order of these members matters. client_ is given the address of env_ and a callback that
  // reads beforeStore_, so it is declared last, which makes it the first to be destroyed.
  tests::LogCapture logs_;
  size_t mark_ = 0;
  platform::os::FakeEnv env_;
  // Called through the lambda below with the IP version, so a test can set it after client_ has
  // been built. While it is empty nothing happens.
  std::function<void(int)> beforeStore_;
  Client client_{ClientOptions{.nodeName = "node-a",
                               .env = &env_,
                               .beforeBGPConfigStore = [this](int v) {
                                 if (beforeStore_) beforeStore_(v);
                               }}};
};

TEST_F(BirdConfigTest, IPv4RecordOfAMeshWithGlobalPeersAndARouteReflector) {
  AddNode(client_, "node-a", "10.0.0.5", "fd00::5", {{"network_v4", "10.0.0.0/24"}});
  AddNode(client_, "node-b", "10.0.0.9", "");
  AddNode(client_, "node-c", "10.0.0.10", "", {{"as_num", "64600"}, {"listen_port", "1179"}});
  // Neither of the next two nodes gets a mesh peering: node-rr has a route reflector cluster ID,
  // and node-same has the same address as node-a.
  AddNode(client_, "node-rr", "10.0.0.7", "", {{"rr_cluster_id", "1.1.1.1"}});
  AddNode(client_, "node-same", "10.0.0.5", "");
  // The AS number decides between iBGP and eBGP: node-a is in 64512, so "std" is an iBGP peer
  // while "zero" and "alt" are eBGP. "alt" names three filters, of which only "f" has IPv4 rules;
  // "v6only" has none and "missing" does not exist.
  Apply({Peer("zero", {.peerIP = "192.0.2.1", .asNumber = api::numorstring::ASNumber(64513)}),
         Peer("std", {.peerIP = "192.0.2.2:179", .asNumber = api::numorstring::ASNumber(64512),
                      .keepOriginalNextHop = true}),
         Peer("alt", {.peerIP = "192.0.2.3:1179",
                      .asNumber = api::numorstring::ASNumber(64514),
                      .nextHopMode = "Keep",
                      .keepaliveTime = platform::k8s::meta::Duration{30s},
                      .numAllowedLocalASNumbers = 2,
                      .ttlSecurity = 3,
                      .filters = std::vector<std::string>{"f", "v6only", "missing"}}),
         Peer("self", {.peerIP = "10.0.0.5", .asNumber = api::numorstring::ASNumber(64512)}),
         Filter("f", R"({"importV4":[{"action":"Accept","cidr":"10.0.0.0/8","matchOperator":"In"}],
                         "exportV4":[{"action":"Reject","peerType":"eBGP"}]})"),
         Filter("v6only", R"({"importV6":[{"action":"Accept"}]})"),
         BGPConfig("default", {.nodeMeshMaxRestartTime = platform::k8s::meta::Duration{std::chrono::milliseconds(120500)},
                               .ignoredInterfaces = std::vector<std::string>{"eth9", "bad\"x", "tab\tx"}})});

  auto c = Get(4);
  EXPECT_EQ(c->nodeName, "node-a");
  EXPECT_EQ(c->nodeIP, "10.0.0.5");
  EXPECT_EQ(c->nodeIPv6, "fd00::5");
  EXPECT_EQ(c->asNumber, "64512");
  EXPECT_EQ(c->routerID, "10.0.0.5");
  EXPECT_EQ(c->logLevel, "info");
  EXPECT_EQ(c->debugMode, "{ states }");
  EXPECT_EQ(c->peerDebugMode, "debug { states, routes, filters, events };");
  EXPECT_EQ(c->listenAddress, "");
  // Of the three configured interfaces only eth9 is left, since a double quote or a control
  // character cannot stand in a quoted BIRD string. BIRD goes by the first pattern that matches,
  // so the exclusions have to come before "*".
  EXPECT_EQ(c->directInterfaces, R"(-"eth9", -"nevo*", -"kube-ipvs*", "*")");
  EXPECT_TRUE(Has("Skipping ignored interface")) << Dump();
  EXPECT_EQ(c->normalRoutePriority, 1024);
  // Has to stop the test when it fails, because the next lines index into the vector.
  ASSERT_EQ(c->setMetricForBGPRoutes.size(), 9u);
  EXPECT_EQ(c->setMetricForBGPRoutes[1], "      krt_metric = 1024;");
  EXPECT_EQ(c->setMetricForBGPRoutes[3], "          krt_metric = 2147483647 - bgp_local_pref;");
  // The two filters applied above show up in this record only as calls inside the peers' import
  // and export texts.
  EXPECT_TRUE(c->filters.empty());

  // The peer at this node's own address is left out (the peering computation adds node peerings
  // of its own for it, not looked at here).
  EXPECT_EQ(PeerNames(*c, {"Global_", "Mesh_"}), (std::vector<std::string>{"Global_192_0_2_1", "Global_192_0_2_2_port_179",
                                                    "Global_192_0_2_3_port_1179", "Mesh_10_0_0_10", "Mesh_10_0_0_9"}));

  // The whole peer is compared, so a field that is not set here, such as the port, must still have
  // its default in the record.
  BirdBGPPeer meshB;
  meshB.name = "Mesh_10_0_0_9";
  meshB.ip = "10.0.0.9";
  meshB.asNumber = "64512";
  meshB.type = "mesh";
  meshB.importFilter = kImportDefault;
  meshB.exportFilter = ExportDefault(true);
  meshB.ttlSecurity = "off";
  meshB.sourceAddr = "10.0.0.5";
  meshB.passive = true;
  meshB.gracefulRestart = "121";  // 120.5 s, the half rounded away from zero
  EXPECT_EQ(*FindPeer(*c, "Mesh_10_0_0_9"), meshB);
  const BirdBGPPeer* meshC = FindPeer(*c, "Mesh_10_0_0_10");
  EXPECT_EQ(meshC->asNumber, "64600");
  EXPECT_EQ(meshC->port, "1179");
  EXPECT_FALSE(meshC->passive);  // "10.0.0.10" sorts before "10.0.0.5"
  // AS 64600 differs from node-a's 64512, so the mesh peering with node-c is eBGP and the export
  // call gets false.
  EXPECT_EQ(meshC->exportFilter, ExportDefault(false));

  BirdBGPPeer zero;
  zero.name = "Global_192_0_2_1";
  zero.ip = "192.0.2.1";
  zero.asNumber = "64513";
  zero.type = "global";
  zero.importFilter = kImportDefault;
  zero.exportFilter = ExportDefault(false);
  zero.ttlSecurity = "off";
  zero.sourceAddr = "10.0.0.5";  // the peer resource's default "UseNodeIP"
  EXPECT_EQ(*FindPeer(*c, "Global_192_0_2_1"), zero);
  // A port written in peerIP becomes part of the name, even BGP's usual 179. "zero" has no port in
  // its address and so no suffix.
  const BirdBGPPeer* std179 = FindPeer(*c, "Global_192_0_2_2_port_179");
  EXPECT_EQ(std179->port, "179");
  EXPECT_FALSE(std179->nextHopKeep);  // keep_next_hop on an iBGP peer does nothing
  const BirdBGPPeer* alt = FindPeer(*c, "Global_192_0_2_3_port_1179");
  EXPECT_EQ(alt->port, "1179");
  EXPECT_TRUE(alt->nextHopKeep);
  EXPECT_EQ(alt->keepaliveTime, "30");
  EXPECT_EQ(alt->numAllowLocalAs, "2");
  EXPECT_EQ(alt->ttlSecurity, "3");
  // The filter call has to come before the default text, which ends in accept: after that
  // statement it would not be reached.
  EXPECT_EQ(alt->importFilter, "'bgp_f_importFilterV4'();\n    " + std::string(kImportDefault));
  // The export rule of "f" has a peerType, so its function is called with whether the peer is
  // iBGP, here false. A filter whose rules have no peerType is called with empty parentheses, as
  // in the test of long names.
  EXPECT_EQ(alt->exportFilter, ExportDefault(false, "'bgp_f_exportFilterV4'(false);\n    "));

  // No pools: only the tunnel lines.
  EXPECT_EQ(c->ibgpExportFilterForTunnelRoutes,
            (std::vector<std::string>{"if (defined(ifname)) then {",
                                      R"(  if ((ifname ~ "*.nevo") || (ifname ~ "*.nerova") || (ifname ~ "tunl0")) then {)",
                                      "    reject;", "  }", "}"}));
  EXPECT_TRUE(c->kernelFilterForIPPools.empty());
  EXPECT_TRUE(c->communities.empty());
}

// Only what has an IPv6 address takes part: node-c and the peer "v4" have none and must not
// appear. The router ID is a 32-bit number in BGP, which is why the IPv4 address still serves.
TEST_F(BirdConfigTest, IPv6RecordKeepsTheIPv4RouterIDAndItsOwnFamily) {
  AddNode(client_, "node-a", "10.0.0.5", "fd00::5", {{"network_v6", "fd00::/64"}});
  AddNode(client_, "node-b", "10.0.0.9", "fd00::9");
  AddNode(client_, "node-c", "10.0.0.10", "");
  Apply({Peer("v6", {.peerIP = "fd00::7", .asNumber = api::numorstring::ASNumber(64513),
                     .filters = std::vector<std::string>{"v6only"}}),
         Peer("v4", {.peerIP = "192.0.2.1", .asNumber = api::numorstring::ASNumber(64513)}),
         Filter("v6only", R"({"importV6":[{"action":"Accept"}]})"),
         Pool("fd00:1::/48"), Pool("fd00:2::/48", {.vxlanMode = "always"}),
         BGPConfig("default", {.bindMode = "NodeIP", .ipv6NormalRoutePriority = 512})});
  auto c = Get(6);
  EXPECT_EQ(c->routerID, "10.0.0.5");
  EXPECT_EQ(c->listenAddress, "fd00::5");
  EXPECT_EQ(c->normalRoutePriority, 512);
  EXPECT_EQ(PeerNames(*c), (std::vector<std::string>{"Global_fd00__7", "Mesh_fd00__9"}));
  EXPECT_TRUE(FindPeer(*c, "Mesh_fd00__9")->passive);
  // The bound follows the priority set for IPv6: 2147483647 - 512 = 2147483135.
  EXPECT_EQ(FindPeer(*c, "Global_fd00__7")->importFilter,
            "'bgp_v6only_importFilterV6'();\n    if (defined(bgp_local_pref)&&(bgp_local_pref > 2147483135)) then\n"
            "      preference = 200;\n    accept;");
  // IPv6 kernel statements only reject.
  EXPECT_EQ(c->kernelFilterForIPPools,
            (std::vector<std::string>{"  if (net ~ fd00:2::/48) then { reject; } # VXLAN routes are handled by Tovak."}));
  // The kernel and export lists are separate decisions: the VXLAN pool is rejected for the kernel
  // above and still exported to BGP peers here.
  EXPECT_EQ(c->bgpExportFilterForEnabledIPPools,
            (std::vector<std::string>{"  if (net ~ fd00:1::/48) then { accept; }",
                                      "  if (net ~ fd00:2::/48) then { accept; }"}));

  // With bind mode NodeIP and no IPv6 address of its own, nothing to listen on.
  AddNode(client_, "node-a", "10.0.0.5", "");
  Apply({testing::Deletion(backend::model::NodeBGPConfigKey{.nodename = "node-a", .name = "ip_addr_v6"})});
  EXPECT_EQ(Get(6)->listenAddress, "");
}

// node-b would be a mesh peer of an ordinary node. Since node-a has a cluster ID, only the peers
// configured for it by name remain.
TEST_F(BirdConfigTest, RouteReflectorTakesNoMeshAndMakesClientsOfPeersOutsideItsCluster) {
  AddNode(client_, "node-a", "10.0.0.5", "", {{"rr_cluster_id", "9.9.9.9"}});
  AddNode(client_, "node-b", "10.0.0.9", "");
  AddNode(client_, "node-rr2", "10.0.0.8", "", {{"rr_cluster_id", "9.9.9.9"}});
  Apply({Peer("client", {.node = "node-a", .peerIP = "10.0.1.1", .asNumber = api::numorstring::ASNumber(64512)}),
         Peer("ebgp", {.node = "node-a", .peerIP = "10.0.1.2", .asNumber = api::numorstring::ASNumber(65000)})});
  // An explicit peer of the same cluster: a peer key of its own.
  Apply({Peer("same-cluster", {.node = "node-a", .peerIP = "10.0.0.8", .asNumber = api::numorstring::ASNumber(64512)})});
  auto c = Get(4);
  // Peers whose resource names the node get the prefix "Node_", those without a node "Global_".
  // The absence of "Mesh_10_0_0_9" is what shows that the mesh was skipped.
  EXPECT_EQ(PeerNames(*c), (std::vector<std::string>{"Node_10_0_0_8", "Node_10_0_1_1", "Node_10_0_1_2"}));
  const BirdBGPPeer* client = FindPeer(*c, "Node_10_0_1_1");
  EXPECT_TRUE(client->routeReflector);
  EXPECT_EQ(client->rrClusterID, "9.9.9.9");
  EXPECT_FALSE(FindPeer(*c, "Node_10_0_1_2")->routeReflector);  // eBGP
  EXPECT_EQ(FindPeer(*c, "Node_10_0_1_2")->type, "node");
  EXPECT_TRUE(Has("is a route reflector with cluster ID 9.9.9.9, skipping mesh")) << Dump();
}

TEST_F(BirdConfigTest, RouterIDFromTheEnvironmentAtEveryComputation) {
  AddNode(client_, "node-a", "10.0.0.5", "");
  EXPECT_EQ(Get(4)->routerID, "10.0.0.5");
  // Changing the environment makes no new cache revision, so the record already computed would be
  // shared again. The unrelated node-z key applied next is what brings about a new computation.
  ASSERT_TRUE(env_.Set("NEROVA_ROUTER_ID", "hash"));
  Apply({NodeKey("node-z", "ip_addr_v4", "10.9.9.9")});  // a new revision
  const std::string hashed = Get(4)->routerID;
  auto expected = bgpfilter::HashToIPv4("node-a");
  ASSERT_TRUE(expected);
  EXPECT_EQ(hashed, *expected);
  Apply({NodeKey("node-z", "ip_addr_v4", "10.9.9.8")});
  // The hash is taken from the node name alone, so it stays the same when other data in the cache
  // changes.
  EXPECT_EQ(Get(4)->routerID, hashed);
  ASSERT_TRUE(env_.Set("NEROVA_ROUTER_ID", "172.16.0.1"));
  Apply({NodeKey("node-z", "ip_addr_v4", "10.9.9.7")});
  // A value other than "hash" is taken as it stands, for the IPv6 record too.
  EXPECT_EQ(Get(6)->routerID, "172.16.0.1");
}

TEST_F(BirdConfigTest, LogLevelSetsTheDebugStatements) {
  AddNode(client_, "node-a", "10.0.0.5", "");
  struct Case {
    std::string level, debug, peerDebug;
  };
  // "none" empties both statements and "debug" turns everything on. "warning" stands for the
  // remaining levels, which get the same text as the default "info" in the first test.
  for (const Case& k : std::vector<Case>{{"none", "", ""},
                                         {"debug", "all", "debug all;"},
                                         {"warning", "{ states }", "debug { states, routes, filters, events };"}}) {
    Apply({NodeKey("node-a", "loglevel", k.level)});
    auto c = Get(4);
    EXPECT_EQ(c->logLevel, k.level);
    EXPECT_EQ(c->debugMode, k.debug) << k.level;
    EXPECT_EQ(c->peerDebugMode, k.peerDebug) << k.level;
  }
}

TEST_F(BirdConfigTest, FailuresCacheNothingAndTheNextCallComputesAgain) {
  // No IPv4 address of this node.
  auto missing = client_.GetBirdBGPConfig(4);
  // The error may only be read from a failed result, so the test has to stop here if the call
  // succeeds.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "failed to get node IPv4 address from /nerova/bgp/v1/host/node-a/ip_addr_v4: key not found: "
            "/nerova/bgp/v1/host/node-a/ip_addr_v4");
  AddNode(client_, "node-a", "10.0.0.5", "");
  EXPECT_TRUE(client_.GetBirdBGPConfig(4));

  // A mesh setting that is not JSON, then mended within the same revision's successor.
  Apply({testing::Pair(backend::model::GlobalBGPConfigKey{.name = "node_mesh"}, backend::model::Value::Make(std::string("{oops")),
                       backend::api::UpdateType::kUpdated)});
  auto bad = client_.GetBirdBGPConfig(4);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to process mesh peers: ")) << bad.error().Message();
  // Asked at the same revision as the call before: a half-filled record stored by that call would
  // be returned here as a success.
  EXPECT_FALSE(client_.GetBirdBGPConfig(4));  // still computed, still failing
  // node-b arrives in the same batch, so the empty peer list below comes from the disabled mesh
  // and not from a lack of other nodes.
  Apply({testing::Pair(backend::model::GlobalBGPConfigKey{.name = "node_mesh"},
                       backend::model::Value::Make(std::string(R"({"enabled": false})")),
                       backend::api::UpdateType::kUpdated),
         NodeKey("node-b", "ip_addr_v4", "10.0.0.9")});
  auto disabled = client_.GetBirdBGPConfig(4);
  ASSERT_TRUE(disabled) << disabled.error().Message();
  EXPECT_TRUE((*disabled)->peers.empty());

  // Only 4 and 6 are IP versions; another number gives an error and no record.
  EXPECT_FALSE(client_.GetBirdBGPConfig(5));
}

TEST_F(BirdConfigTest, OneRevisionSharesOneRecordAndAChangeDuringAComputationIsNotHidden) {
  AddNode(client_, "node-a", "10.0.0.5", "");
  auto first = Get(4);
  // Compares addresses, not contents: the second call must return the very same object. The IPv6
  // record is kept apart from it.
  EXPECT_EQ(Get(4).get(), first.get());
  EXPECT_NE(Get(6).get(), first.get());

  // A change lands after the revision was read and before the record is stored.
  beforeStore_ = [this](int) {
    beforeStore_ = nullptr;
    Apply({NodeKey("node-b", "ip_addr_v4", "10.0.0.9")});
  };
  // Makes a new revision, without which the next Get would return the stored record and the hook
  // would not run.
  Apply({NodeKey("node-a", "as_num", "64999")});
  // This computation had read the cache before node-b came, so it has the new AS number but no
  // peers. Its record must count for the revision read at the start. Filed under the revision
  // current at storing, it would hide node-b until some later change.
  auto stale = Get(4);
  EXPECT_EQ(stale->asNumber, "64999");
  EXPECT_TRUE(stale->peers.empty());
  auto fresh = Get(4);
  EXPECT_NE(fresh.get(), stale.get());
  EXPECT_EQ(PeerNames(*fresh), (std::vector<std::string>{"Mesh_10_0_0_9"}));
  EXPECT_EQ(Get(4).get(), fresh.get());
}

// Template tasks ask at once while batches arrive: every answer is a whole record of some
// revision, and once the changes stop the record is the last state's, shared again.
TEST_F(BirdConfigTest, ConcurrentCallersGetWholeRecordsWhileTheCacheChanges) {
  AddNode(client_, "node-a", "10.0.0.5", "fd00::5");
  // The threads only add to this counter, and the main thread checks it once they are done.
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([this, t, &failures] {
      for (int i = 0; i < 300; ++i) {
        auto c = client_.GetBirdBGPConfig(t % 2 == 0 ? 4 : 6);
        // These conditions hold at every revision the test makes: nodeIP is the IPv4 address in
        // both records, and node-b is the only other node, so there is at most one peering.
        if (!c || (*c)->nodeIP != "10.0.0.5" || (*c)->peers.size() > 1 ||
            !std::is_sorted((*c)->peers.begin(), (*c)->peers.end(),
                            [](const BirdBGPPeer& a, const BirdBGPPeer& b) { return a.name < b.name; })) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    Apply({NodeKey("node-b", "ip_addr_v4", fmt::format("10.0.1.{}", i)),
           NodeKey("node-b", "ip_addr_v6", fmt::format("fd00:1::{:x}", i + 1))});
  }
  // Every thread has to be joined before the vector is destroyed, since destroying a joinable
  // std::thread terminates the process. The callers also use failures by reference.
  for (std::thread& t : callers) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  auto last = Get(4);
  EXPECT_EQ(PeerNames(*last), (std::vector<std::string>{"Mesh_10_0_1_99"}));
  EXPECT_EQ(Get(4).get(), last.get());
  EXPECT_EQ(PeerNames(*Get(6)), (std::vector<std::string>{"Mesh_fd00_1__64"}));
}

TEST_F(BirdConfigTest, FilterNamesOfFortySixCharactersOrMoreAreHashed) {
  // 46 characters is the shortest length that gets hashed.
  const std::string longName(46, 'n');
  AddNode(client_, "node-a", "10.0.0.5", "");
  Apply({Filter(longName, R"({"exportV4":[{"action":"Accept"}]})"),
         Peer("p", {.peerIP = "192.0.2.1", .asNumber = api::numorstring::ASNumber(64513),
                    .filters = std::vector<std::string>{longName}})});
  auto c = Get(4);
  // With the name cut to 45 characters the function name is 4 + 45 + 15 = 64 characters long,
  // counting "bgp_" and "_exportFilterV4".
  auto hashed = bgpfilter::TruncateAndHashName(longName, 45);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->size(), 45u);
  EXPECT_EQ(c->peers.at(0).exportFilter, ExportDefault(false, "'bgp_" + *hashed + "_exportFilterV4'();\n    "));
  // The filter has no import rules, so no import function is called and the default text stands
  // alone.
  EXPECT_EQ(c->peers.at(0).importFilter, kImportDefault);
}

// Every cluster route policy against every kind of pool, for the kernel statements of an
// IPv4 node with its subnet.
TEST_F(BirdConfigTest, ClusterRoutePolicyDecidesTheKernelStatements) {
  AddNode(client_, "node-a", "10.0.0.5", "", {{"network_v4", "10.0.0.0/24"}});
  // One pool of each kind: VXLAN, IPIP, IPIP across subnets only, no encapsulation, and no
  // encapsulation with BGP export disabled.
  Apply({Pool("10.1.0.0/16", {.vxlanMode = "always"}), Pool("10.2.0.0/16", {.ipipMode = "always"}),
         Pool("10.3.0.0/16", {.ipipMode = "cross-subnet"}), Pool("10.4.0.0/16"),
         Pool("10.5.0.0/16", {.disableBGPExport = true})});
  // Expected under each policy below, because the policy only covers IPIP and unencapsulated
  // pools.
  const std::string vx = "  if (net ~ 10.1.0.0/16) then { reject; } # VXLAN routes are handled by Tovak.";
  const std::string ipipAccept = "  if (net ~ 10.2.0.0/16) then { krt_tunnel=\"tunl0\"; accept; }";
  const std::string ipipReject = "  if (net ~ 10.2.0.0/16) then { reject; } # Cluster routes are handled by Tovak.";
  const std::string crossAccept =
      "  if (net ~ 10.3.0.0/16) then { if (defined(bgp_next_hop)&&(bgp_next_hop ~ 10.0.0.0/24)) then "
      "krt_tunnel=\"\"; else krt_tunnel=\"tunl0\"; accept; }";
  const std::string crossReject = "  if (net ~ 10.3.0.0/16) then { reject; } # Cluster routes are handled by Tovak.";
  // Doubled braces are fmt's way of writing a literal one, so accept gives "then { accept; }".
  auto plain = [](const char* cidr, bool accept) {
    return fmt::format("  if (net ~ {}) then {{ {}; }}{}", cidr, accept ? "accept" : "reject",
                       accept ? "" : " # Cluster routes are handled by Tovak.");
  };
  struct Case {
    std::optional<std::string> policy;
    std::vector<std::string> kernel;
    bool deprecation;
  };
  // An absent policy, "EnabledNoEncapOnly" and the unknown "Sometimes" give the same statements:
  // IPIP rejected, unencapsulated accepted, as in the defaults of ClusterRoutePolicy. The
  // deprecation line is expected exactly where IPIP routes are accepted.
  std::vector<Case> cases = {
      {std::nullopt, {ipipReject, crossReject, plain("10.4.0.0/16", true), plain("10.5.0.0/16", true), vx}, false},
      {"Enabled", {ipipAccept, crossAccept, plain("10.4.0.0/16", true), plain("10.5.0.0/16", true), vx}, true},
      {"Disabled", {ipipReject, crossReject, plain("10.4.0.0/16", false), plain("10.5.0.0/16", false), vx}, false},
      {"EnabledIPIPOnly", {ipipAccept, crossAccept, plain("10.4.0.0/16", false), plain("10.5.0.0/16", false), vx}, true},
      {"EnabledNoEncapOnly", {ipipReject, crossReject, plain("10.4.0.0/16", true), plain("10.5.0.0/16", true), vx}, false},
      {"Sometimes", {ipipReject, crossReject, plain("10.4.0.0/16", true), plain("10.5.0.0/16", true), vx}, false},
  };
  for (const Case& k : cases) {
    // Moves the mark past the earlier rounds, so the counts below cover this policy's computation
    // only.
    mark_ = logs_.Lines().size();
    Apply({BGPConfig("default", {.programClusterRoutes = k.policy})});
    auto c = Get(4);
    std::vector<std::string> want = k.kernel;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(c->kernelFilterForIPPools, want) << k.policy.value_or("absent");
    // One line for the whole computation, although two of the pools use IPIP.
    EXPECT_EQ(Count("BIRD is configured to program the cluster routes for one or more IPIP IP Pools"),
              k.deprecation ? 1 : 0)
        << k.policy.value_or("absent");
    // Disabling export concerns the BGP peers only: under policies that accept unencapsulated
    // routes the same pool still has an accepting kernel statement.
    EXPECT_EQ(c->bgpExportFilterForDisabledIPPools,
              (std::vector<std::string>{"  if (net ~ 10.5.0.0/16) then { reject; } # BGP export is disabled."}));
    EXPECT_EQ(c->bgpExportFilterForEnabledIPPools.size(), 4u);
    // An absent policy compares unequal to both names, so it counts as not programming IPIP.
    const bool ipip = k.policy == "Enabled" || k.policy == "EnabledIPIPOnly";
    // The second tunnel line names tunl0 only while BIRD leaves IPIP routes alone; once it
    // programs them itself, the interface is missing from the match.
    EXPECT_EQ(c->ibgpExportFilterForTunnelRoutes[1].find("tunl0") == std::string::npos, ipip);
  }
  // mark_ still stands at the start of the last round, so "Sometimes" has to remain the last case
  // for its warning to be counted.
  EXPECT_EQ(Count(R"(Unrecognised BGPConfiguration.programClusterRoutes value "Sometimes"; treating it as the default.)"), 1u);

  // Without a local subnet no kernel statements, the export lists stay.
  Apply({testing::Deletion(backend::model::NodeBGPConfigKey{.nodename = "node-a", .name = "network_v4"})});
  auto c = Get(4);
  EXPECT_TRUE(c->kernelFilterForIPPools.empty());
  EXPECT_EQ(c->bgpExportFilterForEnabledIPPools.size(), 4u);
  EXPECT_EQ(c->bgpExportFilterForDisabledIPPools.size(), 1u);
}

TEST(EmitFilterStatementForIPPools, TheFilterActionAndTheCommentShapeTheStatement) {
  using internal::EmitFilterStatementForIPPools;
  // A filter action keeps only the statements with that same action, so an accept is dropped when
  // only rejects are wanted. An empty CIDR also gives an empty text, as the next line shows.
  EXPECT_EQ(EmitFilterStatementForIPPools("10.0.0.0/8", "", "accept", "reject", ""), "");
  EXPECT_EQ(EmitFilterStatementForIPPools("", "", "accept", "", ""), "");
  EXPECT_EQ(EmitFilterStatementForIPPools("10.0.0.0/8", "", "accept", "", ""), "  if (net ~ 10.0.0.0/8) then { accept; }");
  // The extra statement comes before the action, because accept ends the filter and anything after
  // it would have no effect.
  EXPECT_EQ(EmitFilterStatementForIPPools("10.0.0.0/8", "x;", "accept", "accept", "c"),
            "  if (net ~ 10.0.0.0/8) then { x; accept; } # c");
}

TEST_F(BirdConfigTest, CommunitiesOfTheNodeReplaceTheClusterOnesAndBadTextsGiveNoStatement) {
  AddNode(client_, "node-a", "10.0.0.5", "");
  auto globalKey = backend::model::GlobalBGPConfigKey{.name = "prefix_advertisements/ip_v4"};
  auto nodeKey = backend::model::NodeBGPConfigKey{.nodename = "node-a", .name = "prefix_advertisements/ip_v4"};
  auto set = [&](const backend::model::Key& key, const std::string& text) {
    Apply({testing::Pair(key, backend::model::Value::Make(text), backend::api::UpdateType::kUpdated)});
  };
  set(globalKey, R"([{"cidr":"10.10.0.0/16","communities":["65001:100","65001:100:200","1:2:3:4"]},
                    {"cidr":"","communities":["1:2"]},
                    {"cidr":"10.11.0.0/16","communities":["1:x","\"};","1"]},
                    {"cidr":"10.12.0.0/16\"; reject; #","communities":["1:2"]},
                    {"cidr":"fd00::/64","communities":["1:2"]}])");
  auto c = Get(4);
  // Only the first entry survives, with its two-part and three-part communities but not the
  // four-part one. The others fall to an empty CIDR, communities that are all malformed, a CIDR
  // with foreign text after it, and a prefix of the other IP family.
  ASSERT_EQ(c->communities.size(), 1u);
  EXPECT_EQ(c->communities[0].cidr, "10.10.0.0/16");
  EXPECT_EQ(c->communities[0].addStatements, (std::vector<std::string>{"bgp_community.add((65001, 100));",
                                                                       "bgp_large_community.add((65001, 100, 200));"}));
  EXPECT_TRUE(Has("Skipping the communities of")) << Dump();

  set(nodeKey, "null");
  // A node value of null still counts as set: it replaces the cluster's list and leaves no
  // communities, instead of falling back to the cluster.
  EXPECT_TRUE(Get(4)->communities.empty());
  set(nodeKey, "[not json");
  // Text that cannot be parsed is logged and leaves the record without communities, but the
  // computation succeeds, unlike one with a malformed mesh setting.
  EXPECT_TRUE(Get(4)->communities.empty());
  EXPECT_TRUE(Has("Failed to parse community advertisements"));
}

TEST_F(BirdConfigTest, WireguardLinesNameOtherNodesOrdinaryAddresses) {
  AddNode(client_, "node-a", "10.0.0.5", "", {{"wireguard_addr_v4", "10.200.0.5"}});
  AddNode(client_, "node-b", "10.0.0.9", "", {{"wireguard_addr_v4", "10.200.0.9"}});
  AddNode(client_, "node-c", "10.0.0.10", "");
  AddNode(client_, "node-d", "", "fd00::d", {{"wireguard_addr_v6", "fd00:200::d"}});
  auto c = Get(4);
  EXPECT_EQ(c->wireguardPeerKernelFilter,
            (std::vector<std::string>{
                "  if (defined(bgp_next_hop) && bgp_next_hop = 10.0.0.9) then { reject; } # WireGuard routes handled by Tovak."}));
  EXPECT_TRUE(Get(6)->wireguardPeerKernelFilter.empty());  // this node has no IPv6 WireGuard address
}

// The fixture cluster written through the resource client into a real etcd and read by the
// local BGP syncer.
TEST(BirdConfigEtcdTest, ARealClusterThroughTheLocalSyncer) {
  NEROVA_REQUIRE_ETCD();
  testing::EtcdCluster cluster;
  cluster.Start();
  // A fatal assertion inside Start only returns from Start, so the test has to check for it and
  // leave by itself.
  if (HasFatalFailure()) return;
  const apiconfig::NerovaAPIConfig& config = cluster.config;
  std::shared_ptr<clientv3::Interface> rc = cluster.resources;
  const Context ctx = Context::Background();
  api::BGPPeer peer;
  peer.metadata.name = "tor";
  peer.spec.peerIP = "192.0.2.1:1179";
  peer.spec.asNumber = api::numorstring::ASNumber(65001);
  ASSERT_TRUE(rc->BGPPeers()->Create(ctx, peer, {}));
  api::IPPool pool;
  pool.metadata.name = "pool";
  pool.spec.cidr = "10.244.0.0/16";
  // The resource spells the mode "Always", the pools put straight into the cache above "always".
  // The rejecting kernel statement expected below shows that the pool is recognised as IPIP,
  // because by default an unencapsulated one would be accepted.
  pool.spec.ipipMode = "Always";
  ASSERT_TRUE(rc->IPPools()->Create(ctx, pool, {}));

  auto client = NewNerovaClient(
      {.cache = {.nodeName = "node-a"}, .resources = rc, .datastore = config.spec, .vunda = {}});
  ASSERT_TRUE(client) << client.error().Message();
  auto c = (*client)->Cache().GetBirdBGPConfig(4);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->nodeIP, "10.0.0.5");
  // The peer "tor" names no node and so is global. The mesh peers are the other nodes of the
  // fixture cluster.
  EXPECT_EQ(PeerNames(**c), (std::vector<std::string>{"Global_192_0_2_1_port_1179", "Mesh_10_0_0_10", "Mesh_10_0_0_9"}));
  EXPECT_EQ((*c)->kernelFilterForIPPools,
            (std::vector<std::string>{"  if (net ~ 10.244.0.0/16) then { reject; } # Cluster routes are handled by Tovak."}));
  auto c6 = (*client)->Cache().GetBirdBGPConfig(6);
  ASSERT_TRUE(c6) << c6.error().Message();
  // One of those nodes has an IPv6 address, and "tor" is an IPv4 peer, so a single peering
  // remains.
  EXPECT_EQ(PeerNames(**c6), (std::vector<std::string>{"Mesh_fd00__10"}));
  (*client)->Stop();
}

}  // namespace
}  // namespace nerova::confd::cache
