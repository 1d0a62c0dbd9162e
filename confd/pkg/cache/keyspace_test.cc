// The template key space: pairs as the BGP syncer sends them, the keys computed from BGP
// configurations, service ranges with their routes, and the log level.

#include "confd/pkg/cache/client.h"

#include "api/bgp_peer.h"
#include "confd/pkg/cache/client_testing.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/serialize.h"
#include "lib/backend/model/values.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace nerova::confd::cache {
namespace {

namespace log = platform::log;
namespace model = backend::model;
namespace bapi = backend::api;
using namespace testing;

constexpr char kKeyspaceNode[] = "node-1";
// A prefix every checked batch touches, so that a watch over {prefix, kSentinel} tells at once
// whether prefix advanced too.
constexpr char kSentinel[] = "/nerova/bgp/v1/host/sentinel";

class KeySpaceTest : public ::testing::Test {
 protected:
  KeySpaceTest() : client_(ClientOptions{.nodeName = kKeyspaceNode, .env = &env_}) {}

  // Everything cached under the prefixes (after full sync).
  std::map<std::string, std::string> Values(std::vector<std::string> prefixes = {"/"}) {
    auto v = client_.GetValues(prefixes);
    EXPECT_TRUE(v) << v.error();
    return v ? *v : std::map<std::string, std::string>{};
  }
  std::optional<std::string> Value(const std::string& key) {
    auto all = Values({key});
    auto it = all.find(key);
    return it == all.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // Registers prefix and the sentinel, and syncs.
  void SyncWatching(const std::string& prefix) {
    ASSERT_TRUE(client_.SetPrefixes({prefix, kSentinel}));
    SyncAll(client_);
  }
  // Applies the batch with a change under the sentinel; true when prefix advanced as well.
  bool BatchAdvances(std::vector<bapi::Update> batch, const std::string& prefix) {
    const uint64_t rev = client_.GetCurrentRevision();
    batch.push_back(NodeKey("sentinel", "ip_addr_v4", "10.9.9." + std::to_string(++sentinel_)));
    client_.ProcessUpdates(batch, false);
    auto first = client_.WatchPrefix("/", {prefix, kSentinel}, rev, store::StopQueue());
    EXPECT_TRUE(first) << first.error();
    return first && *first == prefix;
  }

  platform::os::FakeEnv env_;
  Client client_;
  int sentinel_ = 0;
};

bapi::Update Affinity(const std::string& cidr, std::string_view state) {
  return Pair(model::BlockAffinityKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR(cidr)), .host = kKeyspaceNode},
              model::Value::Make(model::BlockAffinity{.state = std::string(state)}), bapi::UpdateType::kUpdated);
}

// v1 pairs and v3 resource pairs are held under their stored paths with their stored texts,
// and leave the cache when deleted.
TEST_F(KeySpaceTest, PairsUnderTheirStoredPaths) {
  SyncAll(client_);
  model::IPPool pool;
  pool.cidr = net::MustParseCIDR("10.0.0.0/16");
  pool.ipam = true;
  const bapi::Update poolPair = Pair(model::IPPoolKey{.cidr = net::PrefixFromIPNet(pool.cidr)}, model::Value::Make(pool));
  api::BGPPeer peer;
  peer.metadata.name = "peer-1";
  peer.spec.peerIP = "10.0.0.100";
  const bapi::Update peerPair =
      Pair(model::ResourceKey{.name = "peer-1", .kind = std::string(model::kKindBGPPeer)}, model::Value::Make(peer));
  client_.ProcessUpdates({poolPair, peerPair, Affinity("10.0.1.0/26", api::kBlockAffinityStateConfirmed),
                          NodeKey(kKeyspaceNode, "ip_addr_v4", "10.0.0.1"), NodeKey(kKeyspaceNode, "ip_addr_v6", ""),
                          BGPConfig("default", {})},
                         false);
  auto values = Values();
  EXPECT_EQ(values["/nerova/v1/ipam/v4/pool/10.0.0.0-16"], *model::SerializeValue(poolPair));
  const std::string peerPath = *peerPair.key.DefaultPath();
  EXPECT_EQ(peerPath, "/nerova/resources/v3/nerova.dev/bgppeers/peer-1");
  EXPECT_EQ(values[peerPath], *model::SerializeValue(peerPair));
  EXPECT_EQ(values["/nerova/ipam/v2/host/node-1/ipv4/block/10.0.1.0-26"], "{\"state\":\"confirmed\",\"deleted\":false}");
  EXPECT_EQ(values["/nerova/bgp/v1/host/node-1/ip_addr_v4"], "10.0.0.1");
  EXPECT_EQ(values.count("/nerova/bgp/v1/host/node-1/ip_addr_v6"), 1u) << "an empty text is a value";
  EXPECT_EQ(values.count("/nerova/resources/v3/nerova.dev/bgpconfigurations/default"), 1u);

  client_.ProcessUpdates({Deletion(poolPair.key), Deletion(peerPair.key)}, false);
  values = Values();
  EXPECT_EQ(values.count("/nerova/v1/ipam/v4/pool/10.0.0.0-16"), 0u);
  EXPECT_EQ(values.count(peerPath), 0u);
}

// The default configuration's keys, their defaults when it is deleted (the mesh default keeps
// its space, a configured value has none), and what the batch marks.
TEST_F(KeySpaceTest, DefaultBGPConfigurationKeys) {
  SyncAll(client_);
  api::BGPConfigurationSpec spec;
  spec.asNumber = api::numorstring::ASNumber(65001);
  spec.nodeToNodeMeshEnabled = false;
  spec.logSeverityScreen = "Warning";
  spec.listenPort = 1790;
  spec.serviceLoadBalancerAggregation = "Disabled";
  BatchMarks marks = client_.ProcessUpdates({BGPConfig("default", spec)}, false);
  EXPECT_TRUE(marks.recomputePeerings);
  EXPECT_TRUE(marks.reevaluateServices);
  EXPECT_EQ(marks.reasons, (std::vector<std::string>{"listenPort updated.", "AS number updated."}));
  auto values = Values({"/nerova/bgp/v1/global"});
  EXPECT_EQ(values["/nerova/bgp/v1/global/as_num"], "65001");
  EXPECT_EQ(values["/nerova/bgp/v1/global/node_mesh"], "{\"enabled\":false}");
  EXPECT_EQ(values["/nerova/bgp/v1/global/loglevel"], "none") << "Warning is neither info nor debug";
  EXPECT_EQ(values["/nerova/bgp/v1/global/listen_port"], "1790");
  EXPECT_EQ(values.count("/nerova/bgp/v1/global/prefix_advertisements/ip_v4"), 0u);
  EXPECT_FALSE(client_.ShouldAggregateLoadBalancerServices());

  spec.nodeToNodeMeshEnabled = true;
  spec.logSeverityScreen = "DEBUG";
  client_.ProcessUpdates({BGPConfig("default", spec)}, false);
  EXPECT_EQ(*Value("/nerova/bgp/v1/global/node_mesh"), "{\"enabled\":true}");
  EXPECT_EQ(*Value("/nerova/bgp/v1/global/loglevel"), "debug");

  marks = client_.ProcessUpdates({BGPConfigDeletion("default")}, false);
  EXPECT_EQ(marks.reasons, (std::vector<std::string>{"listenPort deleted.", "AS number deleted."}));
  values = Values({"/nerova/bgp/v1/global"});
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"/nerova/bgp/v1/global/as_num", "64512"},
                                                       {"/nerova/bgp/v1/global/loglevel", "info"},
                                                       {"/nerova/bgp/v1/global/node_mesh", "{\"enabled\": true}"}}));
  EXPECT_TRUE(client_.ShouldAggregateLoadBalancerServices());
  auto config = client_.GetBGPConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, nullptr);
}

// Prefix advertisements: per family, communities given directly or by name, sorted; a name
// whose value is not a community value is dropped like a name without a match; a family
// without entries is "null".
TEST_F(KeySpaceTest, PrefixAdvertisementsAndCommunities) {
  SyncAll(client_);
  api::BGPConfigurationSpec spec;
  spec.communities = std::vector<api::Community>{
      {.name = "named", .value = "65001:100"},
      {.name = "large", .value = "65001:1:2"},
      {.name = "hostile", .value = "1:2)); accept; }\nprotocol x {"},
      {.name = "named", .value = "9:9"},  // a later entry of a known name is not used
  };
  spec.prefixAdvertisements = std::vector<api::PrefixAdvertisement>{
      {.cidr = "10.1.0.0/16", .communities = std::vector<std::string>{"named", "300:1", "hostile", "missing", "large"}},
      {.cidr = "10.2.0.0/16", .communities = std::nullopt},
      {.cidr = "10.3.0.0/16", .communities = std::vector<std::string>{"hostile", "1:2:3:4", "a:b"}},
  };
  client_.ProcessUpdates({BGPConfig("default", spec)}, false);
  EXPECT_EQ(*Value("/nerova/bgp/v1/global/prefix_advertisements/ip_v4"),
            "[{\"cidr\":\"10.1.0.0/16\",\"communities\":[\"300:1\",\"65001:100\",\"65001:1:2\"]},"
            "{\"cidr\":\"10.2.0.0/16\",\"communities\":null},"
            "{\"cidr\":\"10.3.0.0/16\",\"communities\":null}]");
  EXPECT_EQ(*Value("/nerova/bgp/v1/global/prefix_advertisements/ip_v6"), "null");

  spec.prefixAdvertisements = std::vector<api::PrefixAdvertisement>{};  // present but empty
  client_.ProcessUpdates({BGPConfig("default", spec)}, false);
  EXPECT_EQ(*Value("/nerova/bgp/v1/global/prefix_advertisements/ip_v4"), "null");
  spec.prefixAdvertisements = std::nullopt;
  client_.ProcessUpdates({BGPConfig("default", spec)}, false);
  EXPECT_FALSE(Value("/nerova/bgp/v1/global/prefix_advertisements/ip_v4").has_value());
}

// A per-node configuration writes that node's keys; other names are refused with a warning.
TEST_F(KeySpaceTest, NodeAndOtherBGPConfigurations) {
  SyncAll(client_);
  api::BGPConfigurationSpec spec;
  spec.listenPort = 1791;
  spec.logSeverityScreen = "Info";
  spec.prefixAdvertisements = std::vector<api::PrefixAdvertisement>{{.cidr = "fd00::/64", .communities = {}}};
  BatchMarks marks = client_.ProcessUpdates({BGPConfig("node.node-2", spec)}, false);
  EXPECT_TRUE(marks.recomputePeerings);
  EXPECT_FALSE(marks.reevaluateServices);
  auto values = Values({"/nerova/bgp/v1/host/node-2"});
  EXPECT_EQ(values["/nerova/bgp/v1/host/node-2/listen_port"], "1791");
  EXPECT_EQ(values["/nerova/bgp/v1/host/node-2/loglevel"], "info");
  EXPECT_EQ(values["/nerova/bgp/v1/host/node-2/prefix_advertisements/ip_v6"],
            "[{\"cidr\":\"fd00::/64\",\"communities\":null}]");
  EXPECT_EQ(values["/nerova/bgp/v1/host/node-2/prefix_advertisements/ip_v4"], "null");

  client_.ProcessUpdates({BGPConfigDeletion("node.node-2")}, false);
  EXPECT_TRUE(Values({"/nerova/bgp/v1/host/node-2"}).empty()) << "per-node keys have no defaults";

  tests::LogCapture logs;
  marks = client_.ProcessUpdates({BGPConfig("other", spec)}, false);
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Bad value for BGPConfiguration resource name: other."));
  EXPECT_TRUE(marks.reasons.empty());
}

// A deletion of a key that is neither cached nor defaulted changes nothing and advances no
// prefix; a real change does.
TEST_F(KeySpaceTest, NoChangeAdvancesNoPrefix) {
  SyncWatching("/nerova/v1/ipam");
  const model::Key pool = model::IPPoolKey{.cidr = net::PrefixFromIPNet(net::MustParseCIDR("10.5.0.0/16"))};
  EXPECT_FALSE(BatchAdvances({Deletion(pool)}, "/nerova/v1/ipam"));
  model::IPPool value;
  value.cidr = net::MustParseCIDR("10.5.0.0/16");
  EXPECT_TRUE(BatchAdvances({Pair(pool, model::Value::Make(value))}, "/nerova/v1/ipam"));
  EXPECT_FALSE(BatchAdvances({Pair(pool, model::Value::Make(value))}, "/nerova/v1/ipam")) << "the same text again";
  EXPECT_TRUE(BatchAdvances({Deletion(pool)}, "/nerova/v1/ipam"));

  tests::LogCapture logs;
  EXPECT_FALSE(BatchAdvances({Pair(model::GlobalBGPConfigKey{}, model::Value::Make(std::string("x")))}, "/nerova/v1/ipam"))
      << "a key without a path is skipped";
  const auto errors = logs.LinesAt(log::Level::kError);
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors[0].message.starts_with("Ignoring update: unable to create path from Key GlobalBGPConfig(name=)"))
      << errors[0].message;
}

// A pending affinity is never stored; a confirmed one that turns pending leaves the cache and
// wakes the watchers of its prefix.
TEST_F(KeySpaceTest, PendingAffinities) {
  SyncWatching("/nerova/ipam/v2");
  const std::string path = "/nerova/ipam/v2/host/node-1/ipv4/block/10.0.1.0-26";
  EXPECT_FALSE(BatchAdvances({Affinity("10.0.1.0/26", api::kBlockAffinityStatePending)}, "/nerova/ipam/v2"));
  EXPECT_FALSE(Value(path).has_value());
  EXPECT_TRUE(BatchAdvances({Affinity("10.0.1.0/26", api::kBlockAffinityStateConfirmed)}, "/nerova/ipam/v2"));
  EXPECT_TRUE(Value(path).has_value());
  EXPECT_TRUE(BatchAdvances({Affinity("10.0.1.0/26", api::kBlockAffinityStatePending)}, "/nerova/ipam/v2"));
  EXPECT_FALSE(Value(path).has_value());
}

// The same range as an external and a cluster range keeps its route until both lists drop it;
// a single external address is kept for the route generator but gets no global route.
TEST_F(KeySpaceTest, ServiceRangesShareRoutes) {
  SyncAll(client_);
  tests::LogCapture logs;
  client_.OnExternalIPsUpdate({"10.96.0.0/12", "10.0.0.5/32", "fd00:96::/112"});
  client_.OnClusterIPsUpdate({"10.96.0.0/12"});
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Updated with new cluster IP CIDRs: [10.96.0.0/12]"));
  auto values = Values({"/nerova/staticroutes", "/nerova/rejectcidrs"});
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"/nerova/rejectcidrs/10.96.0.0-12", "10.96.0.0/12"},
                        {"/nerova/rejectcidrsv6/fd00:96::-112", "fd00:96::/112"},
                        {"/nerova/staticroutes/10.96.0.0-12", "10.96.0.0/12"},
                        {"/nerova/staticroutesv6/fd00:96::-112", "fd00:96::/112"},
                    }));
  const auto external = client_.GetExternalIPs();
  ASSERT_EQ(external.size(), 3u);
  EXPECT_EQ(external[1].String(), "10.0.0.5/32");
  EXPECT_TRUE(client_.AdvertiseClusterIPs());

  client_.OnExternalIPsUpdate({});
  EXPECT_EQ(Values({"/nerova/staticroutes/"}).size(), 1u) << "the cluster list still holds the range";
  client_.OnClusterIPsUpdate({});
  EXPECT_TRUE(Values({"/nerova/staticroutes", "/nerova/rejectcidrs"}).empty());
  EXPECT_FALSE(client_.AdvertiseClusterIPs());
}

// A list with a range that does not parse changes neither the routes nor the stored list.
TEST_F(KeySpaceTest, MalformedRangeListChangesNothing) {
  SyncAll(client_);
  client_.OnExternalIPsUpdate({"10.96.0.0/12"});
  tests::LogCapture logs;
  client_.OnExternalIPsUpdate({"10.97.0.0/16", "10.98.0.0/33"});
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to update external IP routes"));
  EXPECT_EQ(Values({"/nerova/staticroutes/"}),
            (std::map<std::string, std::string>{{"/nerova/staticroutes/10.96.0.0-12", "10.96.0.0/12"}}));
  ASSERT_EQ(client_.GetExternalIPs().size(), 1u);
  EXPECT_EQ(client_.GetExternalIPs()[0].String(), "10.96.0.0/12");
  client_.OnClusterIPsUpdate({"bogus"});
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to update cluster CIDR routes"));
  EXPECT_FALSE(client_.AdvertiseClusterIPs());
}

// On a node excluded from service advertisement global ranges give reject routes only and
// their static routes go; without the label the next re-evaluation adds them back.
TEST_F(KeySpaceTest, ExcludedNodeRejectsOnly) {
  SyncAll(client_);
  client_.OnClusterIPsUpdate({"10.96.0.0/12"});
  client_.NodeLabels().SetLabels(kKeyspaceNode, Labels{{{std::string(kExcludeFromLoadBalancersLabel), "true"}}});
  EXPECT_TRUE(client_.ExcludeServiceAdvertisement());
  client_.OnClusterIPsUpdate({"10.96.0.0/12", "10.100.0.0/16"});
  EXPECT_EQ(Values({"/nerova/staticroutes", "/nerova/rejectcidrs"}),
            (std::map<std::string, std::string>{{"/nerova/rejectcidrs/10.100.0.0-16", "10.100.0.0/16"},
                                                {"/nerova/rejectcidrs/10.96.0.0-12", "10.96.0.0/12"}}));
  client_.NodeLabels().SetLabels(kKeyspaceNode, Labels{{{std::string(kExcludeFromLoadBalancersLabel), "True"}}});
  EXPECT_FALSE(client_.ExcludeServiceAdvertisement()) << "exactly \"true\"";
  client_.OnClusterIPsUpdate({"10.96.0.0/12", "10.100.0.0/16"});
  EXPECT_EQ(Values({"/nerova/staticroutes/"}).size(), 2u);
}

// Load-balancer ranges are advertised globally only with aggregation enabled; per-service
// static routes are counted with the global ones.
TEST_F(KeySpaceTest, LoadBalancerRangesAndServiceRoutes) {
  SyncAll(client_);
  client_.OnLoadBalancerIPsUpdate({"192.168.0.0/24"});
  EXPECT_EQ(Values({"/nerova/staticroutes/"}).size(), 1u);
  client_.ProcessUpdates({BGPConfig("default", {.serviceLoadBalancerAggregation = "Disabled"})}, false);
  client_.OnLoadBalancerIPsUpdate({"192.168.0.0/24"});
  EXPECT_TRUE(Values({"/nerova/staticroutes/"}).empty());
  ASSERT_EQ(client_.GetLoadBalancerIPs().size(), 1u) << "the route generator still sees the range";

  ASSERT_TRUE(client_.SetPrefixes({"/nerova/staticroutes"}));
  client_.OnClusterIPsUpdate({"10.96.0.10/32"});
  const uint64_t rev = client_.GetCurrentRevision();
  client_.AddStaticRoutes({"10.96.0.10/32"});
  EXPECT_EQ(client_.GetCurrentRevision(), rev + 1);
  auto changed = client_.WatchPrefix("/", {"/nerova/staticroutes"}, rev, store::StopQueue());
  ASSERT_TRUE(changed);
  client_.DeleteStaticRoutes({"10.96.0.10/32"});
  EXPECT_EQ(*Value("/nerova/staticroutes/10.96.0.10-32"), "10.96.0.10/32") << "the cluster range still holds it";
  client_.OnClusterIPsUpdate({});
  EXPECT_FALSE(Value("/nerova/staticroutes/10.96.0.10-32").has_value());
}

// The process log level at full sync: BGP_LOGSEVERITYSCREEN, else this node's cached level,
// else the global one, else info; a later change of a watched level key applies at once.
TEST(LogLevel, Precedence) {
  struct Case {
    std::string name;
    std::string env;
    std::string nodeLevel;
    std::string globalLevel;
    log::Level want;
  };
  const std::vector<Case> cases = {
      {"environment first", "warning", "debug", "debug", log::Level::kWarning},
      {"then this node's key", "", "Debug", "info", log::Level::kDebug},
      {"then the global key", "", "", "debug", log::Level::kDebug},
      {"none falls back to info", "", "", "Warning", log::Level::kInfo},
      {"nothing set", "", "", "", log::Level::kInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::LogCapture logs;
    platform::os::FakeEnv env;
    if (!c.env.empty()) {
      ASSERT_TRUE(env.Set("BGP_LOGSEVERITYSCREEN", c.env));
    }
    Client client(ClientOptions{.nodeName = kKeyspaceNode, .env = &env});
    client.ProcessUpdates({BGPConfig("node.node-1", {.logSeverityScreen = c.nodeLevel}),
                           BGPConfig("node.node-2", {.logSeverityScreen = "debug"}),
                           BGPConfig("default", {.logSeverityScreen = c.globalLevel})},
                          false);
    log::SetLevel(log::Level::kError);
    SyncAll(client);
    EXPECT_EQ(log::GetLevel(), c.want);
  }
  tests::LogCapture logs;
  platform::os::FakeEnv env;
  Client client(ClientOptions{.nodeName = kKeyspaceNode, .env = &env});
  ASSERT_TRUE(client.SetPrefixes({"/nerova/bgp/v1/host/node-1"}));
  SyncAll(client);
  EXPECT_EQ(log::GetLevel(), log::Level::kInfo);
  client.ProcessUpdates({BGPConfig("node.node-1", {.logSeverityScreen = "debug"})}, false);
  EXPECT_EQ(log::GetLevel(), log::Level::kDebug);
  EXPECT_TRUE(logs.Logged(log::Level::kInfo, "Potential log level configuration change on key"));
}

// Ranges that do not parse are left out of the parsed lists, with an error line each.
TEST(ParseIPNets, DropsWhatDoesNotParse) {
  tests::LogCapture logs;
  auto nets = ParseIPNets({"10.0.0.0/8", "nope", "fd00::1/64", "10.0.0.1"});
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0].String(), "10.0.0.0/8");
  EXPECT_EQ(nets[1].String(), "fd00::/64");
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to parse CIDR: nope."));
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to parse CIDR: 10.0.0.1."));
}

}  // namespace
}  // namespace nerova::confd::cache
