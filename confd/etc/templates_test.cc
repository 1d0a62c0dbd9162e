// The project's template resources rendered as the render cycle renders them: the resource's
// keys expanded under its prefix, the key store filled from GetValues, the function map with
// the store functions and getBGPConfig, the cache as "."; then BIRD parses every file.

#include "confd/pkg/cache/bird_config_testing.h"
#include "confd/pkg/cache/etcd_cluster_testing.h"
#include "confd/pkg/cache/client.h"
#include "confd/pkg/cache/client_testing.h"
#include "confd/pkg/cache/nerova_client.h"
#include "confd/etc/render_testing.h"
#include "lib/apis/internalapi/node.h"
#include "lib/std/json/json.h"
#include "tests/support/bird_config.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace nerova::confd {
namespace {

using cache::testing::AddNode;
using cache::testing::Filter;
using cache::testing::Pool;
using testing::LoadResource;
using testing::Render;
using testing::Resource;

// Decodes a BGP configuration written as JSON. A decode error is recorded with EXPECT, so the test
// goes on with an empty spec and fails in the end, with the decoder's message next to any later
// mismatch.
api::BGPConfigurationSpec ConfigSpec(const std::string& json) {
  auto spec = stdx::json::Decode<api::BGPConfigurationSpec>(json);
  EXPECT_TRUE(spec) << spec.error().Message();
  return spec ? *spec : api::BGPConfigurationSpec{};
}

// Works as ConfigSpec does, for a peer. In the seeded test the JSON is assembled piece by piece,
// so a malformed piece shows up here before any rendering.
api::BGPPeerSpec PeerSpec(const std::string& json) {
  auto spec = stdx::json::Decode<api::BGPPeerSpec>(json);
  EXPECT_TRUE(spec) << spec.error().Message();
  return spec ? *spec : api::BGPPeerSpec{};
}

// Tells whether a rendered file sets the kernel tunnel attribute; callers use it to decide which
// files BIRD can be asked to parse.
bool HasKrtTunnel(const std::string& text) { return text.find("krt_tunnel") != std::string::npos; }

// Each test gets a fresh client_, but the loops inside a test keep using the same one. Updates
// therefore pile up from one pass to the next, and a pass relies on its updates replacing those of
// the same name, as the "default" configuration does for every route policy.
class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_BIRD();
    cache::testing::SyncAll(client_);
  }

  // Feeds the cache directly, with no datastore behind it. What a batch does not mention stays as
  // it was, so an object that must not affect a later render needs an explicit deletion.
  void Apply(std::vector<backend::api::Update> batch) { client_.ProcessUpdates(batch, false); }

  // Renders both resources and has BIRD parse each; returns the IPv4 and IPv6 files.
  std::pair<std::string, std::string> RenderAndParse() {
    // A failed render is recorded and leaves its string empty, while the other IP version is still
    // tried. A file that renders but does not parse is returned all the same, so callers can still
    // search its text.
    std::pair<std::string, std::string> out;
    for (int version : {4, 6}) {
      auto text = Render(client_, version == 4 ? bird_ : bird6_);
      EXPECT_TRUE(text) << text.error().Message();
      if (!text) {
        continue;
      }
      // The version picks the BIRD that parses the file as well as the resource above, so the two
      // must stay in step: an IPv6 file is not valid input for the IPv4 daemon.
      auto parsed = tests::CheckBirdConfig(*text, version);
      EXPECT_TRUE(parsed) << "IPv" << version << ": " << parsed.error().Message() << "\n" << *text;
      (version == 4 ? out.first : out.second) = *text;
    }
    return out;
  }

  // The fixture cluster: a mesh with IPv4 and IPv6 nodes and a route reflector, global and
  // node peers with every option, filters, communities, service ranges, WireGuard.
  void Fixture(const std::string& programClusterRoutes, bool withIPIPPools) {
    // node-a is the node client_ renders for, and its network_v4 is the subnet that the
    // cross-subnet IPIP line compares next hops with. node-c has no IPv6 address and its own AS
    // number and port; node-rr carries a route reflector cluster ID.
    AddNode(client_, "node-a", "10.0.0.5", "fd00::5",
            {{"network_v4", "10.0.0.0/24"}, {"network_v6", "fd00::/64"}, {"wireguard_addr_v4", "10.200.0.5"}});
    AddNode(client_, "node-b", "10.0.0.9", "fd00::9", {{"wireguard_addr_v4", "10.200.0.9"}});
    AddNode(client_, "node-c", "10.0.0.10", "", {{"as_num", "64600"}, {"listen_port", "1179"}});
    AddNode(client_, "node-rr", "10.0.0.7", "fd00::7", {{"rr_cluster_id", "1.1.1.1"}});
    // The long filter name has 58 characters; with "bgp_" before and "_exportFilterV4" after it a
    // function name would reach 77. The configuration's raw string needs the delimiter j because
    // "vEthernet (nat)" contains the two characters that end a plain raw string. An empty
    // programClusterRoutes leaves the key out of the JSON instead of writing an empty value.
    std::vector<backend::api::Update> batch = {
        cache::testing::Peer("zero", PeerSpec(R"({"peerIP":"192.0.2.1","asNumber":64513})")),
        cache::testing::Peer("std", PeerSpec(R"({"peerIP":"192.0.2.2:179","asNumber":64512,
            "password":{"secretKeyRef":{"name":"bgp","key":"tor"}},"nextHopMode":"Self"})")),
        cache::testing::Peer("alt", PeerSpec(R"({"peerIP":"192.0.2.3:1179","asNumber":64514,"localASNumber":64700,
            "keepaliveTime":"30s","maxRestartTime":"2m","numAllowedLocalASNumbers":2,"ttlSecurity":3,
            "keepOriginalNextHop":true,"filters":["f","long-filter-name-that-is-longer-than-forty-five-characters","v6f"]})")),
        cache::testing::Peer("v6", PeerSpec(R"({"peerIP":"[fd00:1::1]:1179","asNumber":64513,"filters":["v6f"]})")),
        cache::testing::Peer("rr-client", PeerSpec(R"({"node":"node-a","peerIP":"10.0.1.1","asNumber":64512})")),
        Filter("f", R"({"importV4":[{"action":"Accept","cidr":"10.0.0.0/8","matchOperator":"In",
                                     "prefixLength":{"max":24}},
                                    {"action":"Reject","interface":"eth*","source":"RemotePeers"}],
                        "exportV4":[{"action":"Accept","peerType":"eBGP","communities":{"values":["65000:1"]},
                                     "operations":[{"addCommunity":{"value":"65000:2:3"}},
                                                   {"prependASPath":{"prefix":[65001,65002]}},
                                                   {"setPriority":{"value":10}}]},
                                    {"action":"Reject","asPathPrefix":[65010],"priority":5}]})"),
        Filter("long-filter-name-that-is-longer-than-forty-five-characters",
               R"({"exportV4":[{"action":"Reject","peerType":"iBGP"}]})"),
        Filter("v6f", R"({"importV6":[{"action":"Accept","cidr":"fd00::/8","matchOperator":"NotIn"}],
                          "exportV6":[{"action":"Reject","peerType":"eBGP"}]})"),
        Pool("10.1.0.0/16", {.vxlanMode = "always"}),
        Pool("10.4.0.0/16"),
        Pool("10.5.0.0/16", {.disableBGPExport = true}),
        Pool("fd00:10::/48"),
        Pool("fd00:11::/48", {.vxlanMode = "cross-subnet"}),
        Pool("fd00:12::/48", {.ipipMode = "always"}),
        cache::testing::BGPConfig("default", ConfigSpec(fmt::format(R"j({{
            "logSeverityScreen":"Debug","bindMode":"NodeIP","listenPort":1790,
            "nodeMeshPassword":{{"secretKeyRef":{{"name":"bgp","key":"mesh"}}}},"nodeMeshMaxRestartTime":"90s",
            "ignoredInterfaces":["eth9","vEthernet (nat)"],
            "serviceClusterIPs":[{{"cidr":"10.96.0.0/12"}},{{"cidr":"fd00:96::/112"}}],
            "serviceExternalIPs":[{{"cidr":"192.0.2.128/25"}},{{"cidr":"fd00:97::/112"}}],
            "serviceLoadBalancerIPs":[{{"cidr":"198.51.100.0/24"}}],
            "communities":[{{"name":"named","value":"65001:7"}}],
            "prefixAdvertisements":[{{"cidr":"10.4.0.0/16","communities":["named","65001:100","65001:100:200"]}},
                                    {{"cidr":"fd00:10::/48","communities":["named"]}}]{}}})j",
            programClusterRoutes.empty() ? "" : fmt::format(R"(,"programClusterRoutes":"{}")", programClusterRoutes))))};
    // These two pools are what brings krt_tunnel into the IPv4 file under some policies. They are
    // never taken out again, so a test must not call Fixture with true and then with false on the
    // same client.
    if (withIPIPPools) {
      batch.push_back(Pool("10.2.0.0/16", {.ipipMode = "always"}));
      batch.push_back(Pool("10.3.0.0/16", {.ipipMode = "cross-subnet"}));
    }
    Apply(std::move(batch));
  }

  // Declared before client_, so it is built first and destroyed last, and covers the client's
  // whole life.
  tests::LogCapture logs_;
  // Every secret's key reads as "pw-<key>".
  class FixedSecrets final : public cache::SecretWatcherInterface {
   public:
    // The secret's name is ignored and only the key counts: key "tor" of secret "bgp" reads as
    // "pw-tor", which the tests look for in the password line. Nothing is held between calls, so
    // the two stale hooks have nothing to do.
    Result<std::string> GetSecret(const std::string&, const std::string& key) override { return "pw-" + key; }
    void MarkStale() override {}
    void SweepStale() override {}
  };
  // The node name decides whose view is rendered, so it must match a node the tests add; that is
  // why every cluster here has a "node-a".
  cache::Client client_{cache::ClientOptions{
      .nodeName = "node-a",
      .newSecretWatcher = [](cache::Client&) -> std::unique_ptr<cache::SecretWatcherInterface> {
        return std::make_unique<FixedSecrets>();
      }}};
  // Loaded while the fixture is constructed. A resource file that does not decode throws there, so
  // the test fails before its body runs.
  Resource bird_ = LoadResource("bird");
  Resource bird6_ = LoadResource("bird6");
};

TEST_F(TemplatesTest, ResourcesWatchWhatTheirTemplatesReadAndCallTheirOwnDaemon) {
  for (const Resource* r : {&bird_, &bird6_}) {
    // Told apart by address, not by content, so that a resource file with wrong content is still
    // compared with the expectations of its own IP version.
    const bool v4 = r == &bird_;
    EXPECT_EQ(r->src, v4 ? "bird.cfg.template" : "bird6.cfg.template");
    EXPECT_EQ(r->prefix, "/nerova");
    // The keys are listed without the prefix, since Render puts "/nerova" before each of them:
    // "/bgpconfig" is asked for as "/nerova/bgpconfig". A key missing from the list would leave
    // its values out of the key store the template reads.
    for (const char* key : {"/bgpconfig", "/bgp/v1/host", "/bgp/v1/global", "/resources/v3/nerova.dev/bgpfilters"}) {
      EXPECT_NE(std::find(r->keys.begin(), r->keys.end(), key), r->keys.end()) << key;
    }
    // The pool key is the one that differs by IP version.
    EXPECT_NE(std::find(r->keys.begin(), r->keys.end(), v4 ? "/v1/ipam/v4/pool" : "/v1/ipam/v6/pool"), r->keys.end());
    // {{.src}} is compared literally: decoding the resource file does not expand it.
    EXPECT_EQ(r->checkCmd, v4 ? "bird -p -c {{.src}}" : "bird6 -p -c {{.src}}");
    EXPECT_EQ(r->reloadCmd, v4 ? "birdc -s /var/run/nerova/bird.ctl configure"
                               : "birdc6 -s /var/run/nerova/bird6.ctl configure");
  }
}

// Every cluster route policy over the fixture; where BIRD programs IPIP pools the kernel lines
// set krt_tunnel, which stock BIRD refuses, so those files are checked as text.
TEST_F(TemplatesTest, TheFixtureParsesUnderEveryClusterRoutePolicy) {
  // The empty string stands for a configuration without the field. All five policies run on one
  // client, each replacing the configuration of the pass before.
  for (const std::string policy : {"", "Enabled", "Disabled", "EnabledIPIPOnly", "EnabledNoEncapOnly"}) {
    SCOPED_TRACE(policy.empty() ? "absent" : policy);
    Fixture(policy, /*withIPIPPools=*/false);
    auto [v4, v6] = RenderAndParse();
    EXPECT_FALSE(HasKrtTunnel(v4));
    EXPECT_NE(v4.find("protocol bgp Mesh_10_0_0_9 from bgp_template"), std::string::npos) << v4;
    EXPECT_NE(v4.find("neighbor 192.0.2.3 port 1179 as 64514;"), std::string::npos);
    EXPECT_NE(v4.find("password \"pw-tor\";"), std::string::npos);
    EXPECT_NE(v4.find("password \"pw-mesh\";"), std::string::npos);
    // Peer "alt" is the one that uses filter "f". The argument tells the filter whether the peer
    // shares our AS; here 64514 faces the local 64700, hence false, which lets the eBGP rules
    // apply.
    EXPECT_NE(v4.find("'bgp_f_exportFilterV4'(false);"), std::string::npos);
    EXPECT_NE(v4.find("route 10.96.0.0/12 blackhole;"), std::string::npos);
    // A community of three parts becomes a large community: "65001:100:200" is added as the triple
    // (65001, 100, 200).
    EXPECT_NE(v4.find("bgp_large_community.add((65001, 100, 200));"), std::string::npos);
    // Order matters here: BIRD takes the first pattern that matches, so the exclusions have to
    // stand before the closing "*" or they would have no effect.
    EXPECT_NE(v4.find(R"j(interface -"eth9", -"vEthernet (nat)", -"nevo*", -"kube-ipvs*", "*";)j"), std::string::npos);
    EXPECT_NE(v6.find("protocol bgp Mesh_fd00__9 from bgp_template"), std::string::npos) << v6;
    EXPECT_NE(v6.find("route fd00:96::/112 blackhole;"), std::string::npos);
    // Service ranges are sorted by IP version; an IPv4 range in the IPv6 file would not parse as a
    // route there.
    EXPECT_EQ(v6.find("10.96.0.0/12"), std::string::npos);
  }
}

TEST_F(TemplatesTest, IPIPPoolsProgrammedByBirdCarryTheTunnelAttribute) {
  // Under these policies BIRD leaves IPIP pools alone, so no krt_tunnel is written and both files
  // can still go through the parser.
  for (const std::string policy : {"", "Disabled", "EnabledNoEncapOnly"}) {
    SCOPED_TRACE(policy.empty() ? "absent" : policy);
    Fixture(policy, /*withIPIPPools=*/true);
    auto [v4, v6] = RenderAndParse();
    EXPECT_FALSE(HasKrtTunnel(v4));
    // The pool is rejected explicitly instead of being left out.
    EXPECT_NE(v4.find("if (net ~ 10.2.0.0/16) then { reject; } # Cluster routes are handled by Tovak."),
              std::string::npos);
  }
  // Here BIRD programs the IPIP pools. The files are rendered one by one because RenderAndParse
  // would record the expected parse error of the IPv4 file as a test failure.
  for (const std::string policy : {"Enabled", "EnabledIPIPOnly"}) {
    SCOPED_TRACE(policy);
    Fixture(policy, /*withIPIPPools=*/true);
    auto v4 = Render(client_, bird_);
    ASSERT_TRUE(v4) << v4.error().Message();
    // With ipipMode "always" the tunnel device is set without looking at the next hop.
    EXPECT_NE(v4->find("  if (net ~ 10.2.0.0/16) then { krt_tunnel=\"tunl0\"; accept; }\n"), std::string::npos)
        << *v4;
    EXPECT_NE(v4->find("  if (net ~ 10.3.0.0/16) then { if (defined(bgp_next_hop)&&(bgp_next_hop ~ 10.0.0.0/24)) "
                       "then krt_tunnel=\"\"; else krt_tunnel=\"tunl0\"; accept; }\n"),
              std::string::npos);
    auto parsed = tests::CheckBirdConfig(*v4, 4);
    ASSERT_FALSE(parsed);  // stock BIRD knows no krt_tunnel
    auto v6 = Render(client_, bird6_);
    ASSERT_TRUE(v6) << v6.error().Message();
    // The fixture has an IPv6 pool with ipipMode "always", fd00:12::/48; even so the IPv6 file
    // must carry no tunnel attribute, and so it still parses.
    EXPECT_FALSE(HasKrtTunnel(*v6));
    EXPECT_TRUE(tests::CheckBirdConfig(*v6, 6));
  }
}

// 50 nodes, 20 peers and 10 filters drawn from a fixed seed.
TEST_F(TemplatesTest, ASeededClusterParses) {
  // The seed makes a failure repeatable from run to run. Every draw comes from this one generator,
  // so adding or removing a pick changes everything drawn after it.
  std::mt19937 rng(102);
  // Gives a number from 0 to n - 1; n must be above zero, as it is the divisor. pick(5) == 0
  // therefore holds about one time in five.
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int i = 0; i < 50; ++i) {
    std::vector<std::pair<std::string, std::string>> items = {{"network_v4", fmt::format("10.{}.0.0/16", i)}};
    if (pick(5) == 0) items.emplace_back("as_num", std::to_string(64600 + pick(10)));
    if (pick(10) == 0) items.emplace_back("rr_cluster_id", "1.1.1.1");
    if (pick(7) == 0) items.emplace_back("listen_port", "1179");
    AddNode(client_, i == 0 ? "node-a" : fmt::format("node-{}", i), fmt::format("10.{}.0.{}", i, 1 + pick(250)),
            pick(2) ? fmt::format("fd00:{:x}::1", i) : "", items);
  }
  const std::vector<std::string> rules = {
      R"({"action":"Accept","cidr":"10.0.0.0/8","matchOperator":"In","prefixLength":{"min":16,"max":24}})",
      R"({"action":"Reject","cidr":"192.168.0.0/16","matchOperator":"NotEqual"})",
      R"({"action":"Accept","interface":"eth*","peerType":"iBGP"})",
      R"({"action":"Reject","source":"RemotePeers","peerType":"eBGP"})",
      R"({"action":"Accept","communities":{"values":["65000:100:3"]},"operations":[{"setPriority":{"value":7}}]})",
      R"({"action":"Accept","asPathPrefix":[65001,65002],"operations":[{"prependASPath":{"prefix":[64999]}}]})",
      R"({"action":"Reject","priority":20})",
  };
  // Kept apart from the IPv4 rules because a rule's CIDR has to be of the same IP version as the
  // list it goes in.
  const std::vector<std::string> rules6 = {
      R"({"action":"Accept","cidr":"fd00::/8","matchOperator":"In","prefixLength":{"max":64}})",
      R"({"action":"Reject","interface":"eth1","peerType":"eBGP"})",
      R"({"action":"Accept","operations":[{"addCommunity":{"value":"65000:9"}}]})",
  };
  std::vector<backend::api::Update> batch;
  for (int f = 0; f < 10; ++f) {
    // Builds a JSON array of zero to three rules. They are drawn with replacement, so a rule may
    // appear twice, and no draws give "[]", which covers empty rule lists.
    auto list = [&](const std::vector<std::string>& from) {
      std::vector<std::string> chosen;
      for (int n = pick(4); n > 0; --n) chosen.push_back(from[pick(static_cast<int>(from.size()))]);
      return "[" + absl::StrJoin(chosen, ",") + "]";
    };
    // Filters 0, 3, 6 and 9 get forty extra characters, which makes their names 48 long. The peers
    // below build the same names with the same expression, so the two must change together.
    batch.push_back(Filter(fmt::format("filter-{}{}", f, f % 3 == 0 ? std::string(40, 'x') : ""),
                           fmt::format(R"({{"importV4":{},"exportV4":{},"importV6":{},"exportV6":{}}})", list(rules),
                                       list(rules), list(rules6), list(rules6))));
  }
  for (int p = 0; p < 20; ++p) {
    // 0 means that no port is written at all; 179 is BGP's standard port written out, and 1179 is
    // a port that differs from it.
    const int port = std::vector<int>{0, 179, 1179}[pick(3)];
    const bool v6 = pick(3) == 0;
    const std::string address = v6 ? fmt::format("fd00:ff::{:x}", p + 1) : fmt::format("192.0.2.{}", p + 1);
    // An IPv6 address needs brackets before a port, or the port would read as part of the address:
    // peer 4 with port 1179 becomes [fd00:ff::5]:1179.
    const std::string ip = port == 0 ? address : (v6 ? fmt::format("[{}]:{}", address, port) : fmt::format("{}:{}", address, port));
    std::vector<std::string> filters;
    for (int n = pick(3); n > 0; --n) {
      const int f = pick(10);
      filters.push_back(fmt::format("\"filter-{}{}\"", f, f % 3 == 0 ? std::string(40, 'x') : ""));
    }
    // The object is left open here so that options can be appended, each with its own leading
    // comma; the closing brace is added when the spec is decoded.
    std::string spec = fmt::format(R"({{"peerIP":"{}","asNumber":{},"filters":[{}])", ip, pick(2) ? 64512 : 65000 + p,
                                   absl::StrJoin(filters, ","));
    // Half the peers are tied to one node, and a third of those to node-a, whose files are
    // rendered. The number may also come out as 0, and "node-0" matches no node, since the first
    // one is called node-a.
    if (pick(2)) spec += fmt::format(R"(,"node":"node-{}")", pick(3) == 0 ? std::string("a") : std::to_string(pick(50)));
    if (pick(3) == 0) spec += R"(,"password":{"secretKeyRef":{"name":"s","key":"k"}})";
    if (pick(3) == 0) spec += R"(,"ttlSecurity":2)";
    if (pick(3) == 0) spec += R"(,"keepaliveTime":"20s","maxRestartTime":"100s")";
    // One draw picks a single variant, so a peer never carries nextHopMode together with
    // keepOriginalNextHop.
    if (pick(3) == 0) spec += std::vector<std::string>{R"(,"nextHopMode":"Keep")", R"(,"nextHopMode":"Self")",
                                                       R"(,"keepOriginalNextHop":true)"}[pick(3)];
    if (pick(4) == 0) spec += R"(,"numAllowedLocalASNumbers":1,"localASNumber":64800)";
    batch.push_back(cache::testing::Peer(fmt::format("peer-{}", p), PeerSpec(spec + "}")));
  }
  batch.push_back(Pool("10.100.0.0/16"));
  batch.push_back(Pool("10.101.0.0/16", {.vxlanMode = "cross-subnet"}));
  batch.push_back(Pool("fd00:100::/48"));
  Apply(std::move(batch));
  auto [v4, v6] = RenderAndParse();
  // Guards against a file that parses only because it is nearly empty.
  EXPECT_GT(std::count(v4.begin(), v4.end(), '\n'), 500);
  // Only the start of the name is compared, because filter-0 is one of the long names and its full
  // form may not appear unchanged.
  EXPECT_NE(v4.find("function 'bgp_filter-0"), std::string::npos);
}

// Hostile texts in every field a person writes and the files take: the files still parse and the
// texts reach neither of them; a hostile filter interface fails the render instead.
TEST_F(TemplatesTest, HostileTextsNeverReachTheFiles) {
  // Each text carries a character with a meaning in BIRD's syntax: the end of a string, an escape,
  // a line break, the end of a statement or of a block. The last one begins like a valid
  // community. All contain "EVIL", the marker searched for below.
  const std::vector<std::string> corpus = {"EVIL\"", "EVIL\\", "EVIL\n", "EVIL;", "EVIL}", "1:2\"; EVIL"};
  for (const std::string& hostile : corpus) {
    SCOPED_TRACE(hostile);
    // JSON encoding brings the text through the decoder unchanged and supplies the surrounding
    // quotes, which is why the placeholders below have none.
    auto quoted = stdx::json::Encode(hostile);
    ASSERT_TRUE(quoted);
    AddNode(client_, "node-a", "10.0.0.5", "fd00::5", {{"network_v4", "10.0.0.0/24"}});
    // The hostile text is placed beside valid entries, such as "eth9" and "65001:1", so the test
    // also shows that one bad entry does not take its neighbours out of the list.
    Apply({Pool("10.4.0.0/16"),
           cache::testing::BGPConfig("default", ConfigSpec(fmt::format(R"({{
               "ignoredInterfaces":[{0},"eth9"],
               "communities":[{{"name":"named","value":{0}}}],
               "prefixAdvertisements":[{{"cidr":"10.4.0.0/16","communities":["named",{0},"65001:1"]}},
                                       {{"cidr":{0},"communities":["65001:2"]}},
                                       {{"cidr":"10.6.0.0/16","communities":[{0}]}}]}})",
                                                                       *quoted)))});
    auto [v4, v6] = RenderAndParse();
    // An interface name without a quote, a backslash or a control character stays a name
    // between quotes; nothing else of the corpus may show.
    const std::string quotedName = "-\"" + hostile + "\", ";
    // True for "EVIL;" and "EVIL}" alone, as a semicolon or a brace means nothing inside a BIRD
    // string; the other four hold a quote, a backslash or a newline.
    const bool staysQuoted = hostile.find_first_of("\"\\\n") == std::string::npos;
    for (std::string* text : {&v4, &v6}) {
      if (staysQuoted) {
        // The one permitted occurrence is cut out first, so the search that follows catches any
        // second one.
        auto at = text->find(quotedName);
        EXPECT_NE(at, std::string::npos) << *text;
        if (at != std::string::npos) text->erase(at, quotedName.size());
      }
      EXPECT_EQ(text->find("EVIL"), std::string::npos) << *text;
    }
    // Of the three communities only "65001:1" is left: "named" resolves to the hostile value, and
    // the third entry is the hostile text itself.
    EXPECT_NE(v4.find("if (net = 10.4.0.0/16) then { bgp_community.add((65001, 1)); }"), std::string::npos) << v4;
    // eth9 comes first in the list in both cases: the hostile name was either never written or has
    // just been erased from v4.
    EXPECT_NE(v4.find(R"(interface -"eth9", -"nevo*")"), std::string::npos);

    // In a filter, unlike in ignoredInterfaces, an unacceptable interface name is not skipped but
    // makes the whole render fail. Only importV4 is set, so the IPv4 file is the one to render.
    Apply({Filter("hostile", fmt::format(R"({{"importV4":[{{"action":"Accept","interface":{}}}]}})", *quoted))});
    auto withFilter = Render(client_, bird_);
    if (staysQuoted) {
      ASSERT_TRUE(withFilter) << withFilter.error().Message();
      EXPECT_TRUE(tests::CheckBirdConfig(*withFilter, 4)) << *withFilter;
      const std::string match = "(ifname ~ \"" + hostile + "\")";
      EXPECT_NE(withFilter->find(match), std::string::npos) << *withFilter;
    } else {
      EXPECT_FALSE(withFilter);  // the render fails; the file on disk stays as it was
    }
    // Without this the filter would still be in the cache on the next pass, and RenderAndParse
    // would fail there for a name that belongs to this one.
    Apply({cache::testing::Deletion(
        backend::model::ResourceKey{.name = "hostile", .kind = std::string(backend::model::kKindBGPFilter)})});
  }
}

// The fixture's core written through the resource client into a real etcd and read by the
// local BGP syncer renders files BIRD accepts.
TEST(TemplatesEtcdTest, AClusterInEtcdRendersFilesBirdAccepts) {
  NEROVA_REQUIRE_BIRD();
  NEROVA_REQUIRE_ETCD();
  tests::LogCapture logs;
  cache::testing::EtcdCluster cluster;
  cluster.Start();
  // A fatal assertion inside a helper ends only that helper, so the test has to check and return
  // by itself before it uses the cluster.
  if (HasFatalFailure()) return;
  const apiconfig::NerovaAPIConfig& config = cluster.config;
  std::shared_ptr<clientv3::Interface> rc = cluster.resources;
  const Context ctx = Context::Background();
  api::BGPFilter filter;
  filter.metadata.name = "f";
  auto spec = stdx::json::Decode<api::BGPFilterSpec>(R"({"exportV4":[{"action":"Reject","peerType":"eBGP"}]})");
  ASSERT_TRUE(spec);
  filter.spec = *spec;
  // The filter, the peer and the configuration are all written before the client is created, and
  // the renders follow without a wait of their own, so the client has to pick them up in its first
  // sync.
  ASSERT_TRUE(rc->BGPFilter()->Create(ctx, filter, {}));
  api::BGPPeer peer;
  peer.metadata.name = "tor";
  peer.spec = PeerSpec(R"({"peerIP":"192.0.2.1:1179","asNumber":65001,"filters":["f"]})");
  auto created = rc->BGPPeers()->Create(ctx, peer, {});
  ASSERT_TRUE(created) << (created.error ? created.error->Message() : "");
  api::BGPConfiguration bgp;
  bgp.metadata.name = "default";
  bgp.spec = ConfigSpec(R"({"serviceClusterIPs":[{"cidr":"10.96.0.0/12"}]})");
  ASSERT_TRUE(rc->BGPConfigurations()->Create(ctx, bgp, {}));

  auto client = cache::NewNerovaClient(
      {.cache = {.nodeName = "node-a"}, .resources = rc, .datastore = config.spec, .vunda = {}});
  ASSERT_TRUE(client) << client.error().Message();
  for (int version : {4, 6}) {
    auto text = Render((*client)->Cache(), LoadResource(version == 4 ? "bird" : "bird6"));
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_TRUE(tests::CheckBirdConfig(*text, version)) << *text;
    // The filter has only IPv4 export rules and the service range is IPv4, so the texts are looked
    // for in that file alone; the IPv6 file just has to parse.
    if (version == 4) {
      EXPECT_NE(text->find("'bgp_f_exportFilterV4'(false);"), std::string::npos) << *text;
      // Checks the definition as well as the call above, since BIRD refuses a call to a function
      // that is not defined.
      EXPECT_NE(text->find("function 'bgp_f_exportFilterV4'(bool is_same_as)"), std::string::npos);
      EXPECT_NE(text->find("route 10.96.0.0/12 blackhole;"), std::string::npos);
      EXPECT_NE(text->find("neighbor 10.0.0.9 as 64512;"), std::string::npos);
    }
  }
  (*client)->Stop();
}

}  // namespace
}  // namespace nerova::confd
