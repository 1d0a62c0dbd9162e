/*
 * Feeds batches of backend updates to a confd cache client and checks what it derives from them:
 * BGP peering records, mesh passwords, static routes and calls to the route generator. A typical
 * case builds a resource or node key, hands it to ProcessUpdates and reads the derived keys back
 * by prefix, so the tests pin the exact key layout and JSON text. The peering fixture holds one
 * client that has been through SyncAll; the password, service and generator tests build their own,
 * because the fakes they need are passed in at construction. State stays in the client between
 * batches, so sending a resource again under the same name replaces it, and many tests rely on
 * that.
 */
#include "confd/pkg/cache/peerings.h"

#include "confd/pkg/cache/bird_config_testing.h"
#include "confd/pkg/cache/client.h"
#include "confd/pkg/cache/client_testing.h"
#include "api/bgp_filter.h"
#include "lib/apis/internalapi/node.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include "platform/os/env.h"

#include <chrono>

namespace nerova::confd::cache {
namespace {

namespace model = backend::model;
using testing::Deletion;
using testing::NodeKey;
using testing::Pair;
using testing::Peer;

// A deletion carries only the key, so the name has to be the one the peer was sent under.
backend::api::Update PeerDeletion(const std::string& name) {
  return Deletion(model::ResourceKey{.name = name, .kind = std::string(model::kKindBGPPeer)});
}

backend::api::Update NodeResource(const std::string& name, const std::string& v4,
                                   std::map<std::string, std::string> labels = {}) {
  apis::internalapi::Node node;
  node.metadata.name = name;
  for (const auto& [k, v] : labels) {
    node.metadata.labels[k] = v;
  }
  node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = v4};
  return Pair(model::ResourceKey{.name = name, .kind = std::string(apis::internalapi::kKindNode)},
              model::Value::Make(std::move(node)), backend::api::UpdateType::kUpdated);
}

// The kind must be the one NodeResource uses, otherwise the key would name a different resource.
backend::api::Update NodeDeletion(const std::string& name) {
  return Deletion(model::ResourceKey{.name = name, .kind = std::string(apis::internalapi::kKindNode)});
}

// The test framework builds a new fixture object for each test, so no peer, label or revision
// carries over from one test to the next.
class PeeringTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::SyncAll(client_); }

  // A node with labels and BGP addresses, as the node processor and the label step leave it.
  void AddNode(const std::string& name, const std::string& v4, const std::string& v6, Labels labels = Labels(std::map<std::string, std::string>{})) {
    // The labels go straight into the label index instead of through a Node resource, and before
    // the address batch, so that whatever the batch computes already sees them.
    client_.NodeLabels().SetLabels(name, std::move(labels));
    std::vector<backend::api::Update> batch;
    // An empty address writes no key at all, which leaves the node without that family. A node
    // added with only a v4 address can therefore be peered with over v4 alone.
    if (!v4.empty()) {
      batch.push_back(NodeKey(name, "ip_addr_v4", v4));
    }
    if (!v6.empty()) {
      batch.push_back(NodeKey(name, "ip_addr_v6", v6));
    }
    client_.ProcessUpdates(batch, false);
  }

  // Keeps only the keys that contain "/peer_v", which covers both address families and both the
  // global and the host subtrees. Other node keys under the same prefix, such as ip_addr_v4 or
  // as_num, drop out, so the size of the result is the number of peerings.
  std::map<std::string, std::string> Peerings(const std::string& prefix = "/nerova/bgp/v1/") {
    auto values = client_.GetValues({prefix});
    EXPECT_TRUE(values.ok());
    std::map<std::string, std::string> out;
    for (auto& [k, v] : *values) {
      if (k.find("/peer_v") != std::string::npos) {
        out.emplace(k, v);
      }
    }
    return out;
  }

  // The local node is node-a. Records are still expected for other nodes too, as the reverse
  // peerings of node-b show.
  Client client_{ClientOptions{.nodeName = "node-a"}};
};

// The record is compared as one string, so field order and the difference between null, an empty
// string and 0 all count. An unset password and unset filters are null, unset times are empty
// strings, and a peerIP without a port gives port 0.
constexpr char kDefaultRecord[] =
    R"({"ip":"192.0.2.1","as_num":"64513","local_as_num":"0","rr_cluster_id":"","password":null,)"
    R"("source_addr":"UseNodeIP","restart_time":"","keepalive_time":"","port":0,"keep_next_hop":false,)"
    R"("nerova_node":false,"num_allow_local_as":0,"ttl_security":0,"filters":null,"reachable_by":"",)"
    R"("passive_mode":false,"local_bgp_peer":false,"next_hop_mode":""})";

// The resource names no node, so its record belongs under global. Comparing the whole map also
// proves that no second key is written.
TEST_F(PeeringTest, GlobalPeerIsWrittenWithEveryFieldInOrder) {
  client_.ProcessUpdates({Peer("p", {.peerIP = "192.0.2.1", .asNumber = api::numorstring::ASNumber(64513)})}, false);
  EXPECT_EQ(Peerings(), (std::map<std::string, std::string>{{"/nerova/bgp/v1/global/peer_v4/192.0.2.1", kDefaultRecord}}));
}

TEST_F(PeeringTest, EveryResourceFieldReachesTheRecord) {
  // The values are picked to show each conversion. The bracketed address splits into ip fd00::1
  // and port 1179, and the key joins them with a dash as fd00::1-1179. Times become whole seconds
  // rounded to the nearest: 2500 ms gives "3" and 1499 ms gives "1". The quote inside the second
  // filter name has to come out escaped in the JSON.
  api::BGPPeerSpec spec{.node = "node-a",
                        .peerIP = "[fd00::1]:1179",
                        .asNumber = api::numorstring::ASNumber(65000),
                        .localASNumber = api::numorstring::ASNumber(65001),
                        .keepOriginalNextHop = true,
                        .sourceAddress = "None",
                        .maxRestartTime = platform::k8s::meta::Duration{std::chrono::milliseconds(2500)},
                        .keepaliveTime = platform::k8s::meta::Duration{std::chrono::milliseconds(1499)},
                        .numAllowedLocalASNumbers = -2,
                        .ttlSecurity = 3,
                        .reachableBy = "fd00::fe",
                        .filters = std::vector<std::string>{"f1", "f\"2"}};
  client_.ProcessUpdates({Peer("p", spec)}, false);
  EXPECT_EQ(Peerings(), (std::map<std::string, std::string>{
                            {"/nerova/bgp/v1/host/node-a/peer_v6/fd00::1-1179",
                             R"({"ip":"fd00::1","as_num":"65000","local_as_num":"65001","rr_cluster_id":"",)"
                             R"("password":null,"source_addr":"None","restart_time":"3","keepalive_time":"1",)"
                             R"("port":1179,"keep_next_hop":true,"nerova_node":false,"num_allow_local_as":-2,)"
                             R"("ttl_security":3,"filters":["f1","f\"2"],"reachable_by":"fd00::fe",)"
                             R"("passive_mode":false,"local_bgp_peer":false,"next_hop_mode":""})"}}));
}

// A bad port, a missing address and a bad reachableBy each drop the whole peering rather than
// write a partial record. The reachableBy address must also be of the same family as the peer
// address. The missing AS number is not what stops these, as other tests here get a record without
// one.
TEST_F(PeeringTest, ResourcesThatProduceNothing) {
  struct Case {
    const char* name;
    api::BGPPeerSpec spec;
  };
  const Case cases[] = {
      {"port not a number", {.peerIP = "192.0.2.1:abc"}},
      {"no address", {.peerIP = ""}},
      {"reachableBy malformed", {.peerIP = "192.0.2.1", .reachableBy = "x"}},
      {"reachableBy of the other family", {.peerIP = "192.0.2.1", .reachableBy = "fd00::1"}},
  };
  // Each case is sent under the name "p" and so replaces the one before it; the cases do not add
  // up in the client.
  for (const Case& c : cases) {
    client_.ProcessUpdates({Peer("p", c.spec)}, false);
    EXPECT_TRUE(Peerings().empty()) << c.name;
  }
}

// Port 179 is left out of the key, unlike 1179, which becomes a suffix. The record still tells a
// written 179 from an absent port, which reads 0.
TEST_F(PeeringTest, PortOf179SharesTheKeyButNotThePort) {
  client_.ProcessUpdates({Peer("p", {.peerIP = "192.0.2.1:179"})}, false);
  auto with = Peerings();
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with.begin()->first, "/nerova/bgp/v1/global/peer_v4/192.0.2.1");
  EXPECT_NE(with.begin()->second.find(R"("port":179)"), std::string::npos);
  // The same resource name again, so this replaces the first spec and the single key now holds the
  // new record.
  client_.ProcessUpdates({Peer("p", {.peerIP = "192.0.2.1"})}, false);
  auto without = Peerings();
  EXPECT_EQ(without.begin()->first, with.begin()->first);
  EXPECT_NE(without.begin()->second.find(R"("port":0)"), std::string::npos);
}

TEST_F(PeeringTest, PortsTakeGoBaseZeroForms) {
  // The prefix picks the base: 0x10 is 16 and 0o17 is 15, and an underscore between digits is
  // ignored, so 1_79 is 179. 70000 does not fit in 16 bits, so the text is not split at all: it
  // comes back whole as the host, with port 0.
  for (auto [text, host, port] : {std::tuple{"192.0.2.1:0x10", "192.0.2.1", 16}, std::tuple{"192.0.2.1:1_79", "192.0.2.1", 179},
                                  std::tuple{"[fd00::1]:0o17", "fd00::1", 15}, std::tuple{"192.0.2.1", "192.0.2.1", 0},
                                  std::tuple{"192.0.2.1:70000", "192.0.2.1:70000", 0}}) {
    EXPECT_EQ(ParseIPPort(text), (std::pair<std::string, uint16_t>{host, port})) << text;
  }
}

TEST_F(PeeringTest, GlobalPeeringSuppressesTheNodeKeyOfTheSameAddress) {
  client_.ProcessUpdates({Peer("a-global", {.peerIP = "192.0.2.1"}), Peer("b-node", {.node = "node-a", .peerIP = "192.0.2.1"})},
                         false);
  auto peerings = Peerings();
  ASSERT_EQ(peerings.size(), 1u);
  EXPECT_EQ(peerings.begin()->first, "/nerova/bgp/v1/global/peer_v4/192.0.2.1");
}

TEST_F(PeeringTest, FirstResourceInNameOrderWinsASharedKey) {
  // The batch lists "b" before "a", yet the record must carry AS 1 from "a". Name order decides,
  // not the order of arrival, so the result does not depend on how updates are batched.
  client_.ProcessUpdates({Peer("b", {.peerIP = "192.0.2.1", .asNumber = api::numorstring::ASNumber(2)}),
                          Peer("a", {.peerIP = "192.0.2.1", .asNumber = api::numorstring::ASNumber(1)})},
                         false);
  auto peerings = Peerings();
  ASSERT_EQ(peerings.size(), 1u);
  EXPECT_NE(peerings.begin()->second.find(R"("as_num":"1")"), std::string::npos);
}

// Checks which nodes the two selectors pair up, where the AS number and cluster ID in a record
// come from, and what reversePeering "Manual" takes away.
TEST_F(PeeringTest, SelectorPeeringsAndReversePeerings) {
  // Only node-b has a v6 address. That makes the count uneven: two records from node-a towards
  // node-b, and one back.
  AddNode("node-a", "10.0.0.1", "", Labels(std::map<std::string, std::string>{{"rr", "false"}}));
  AddNode("node-b", "10.0.0.2", "fd00::2", Labels(std::map<std::string, std::string>{{"rr", "true"}}));
  // These values belong to node-b, so they must show up in the records that point at node-b and
  // not in the one that points at node-a.
  client_.ProcessUpdates({NodeKey("node-b", "as_num", "65002"), NodeKey("node-b", "rr_cluster_id", "1.2.3.4")}, false);
  client_.ProcessUpdates({Peer("to-rr", {.nodeSelector = "rr == 'false'", .peerSelector = "rr == 'true'"})}, false);
  auto peerings = Peerings();
  // node-a peers with both of node-b's addresses; node-b peers back with node-a's one address,
  // taking the global AS number as node-a has none of its own.
  ASSERT_EQ(peerings.size(), 3u) << ::testing::PrintToString(peerings);
  const std::string v4 = peerings.at("/nerova/bgp/v1/host/node-a/peer_v4/10.0.0.2");
  EXPECT_NE(v4.find(R"("as_num":"65002")"), std::string::npos);
  EXPECT_NE(v4.find(R"("rr_cluster_id":"1.2.3.4")"), std::string::npos);
  EXPECT_TRUE(peerings.contains("/nerova/bgp/v1/host/node-a/peer_v6/fd00::2"));
  EXPECT_NE(peerings.at("/nerova/bgp/v1/host/node-b/peer_v4/10.0.0.1").find(R"("as_num":"64512")"), std::string::npos);

  // The same resource name with "Manual" removes only the record of node-b peering back. The two
  // records of node-a stay, which takes the count from 3 to 2.
  client_.ProcessUpdates({Peer("to-rr", {.nodeSelector = "rr == 'false'", .peerSelector = "rr == 'true'",
                                         .reversePeering = std::string("Manual")})},
                         false);
  EXPECT_FALSE(Peerings().contains("/nerova/bgp/v1/host/node-b/peer_v4/10.0.0.1"));
  EXPECT_EQ(Peerings().size(), 2u);
}

TEST_F(PeeringTest, OnlyChangedPeeringKeysAdvanceTheirPrefixes) {
  // Each peering key is registered as a prefix of its own, so that the revision of one can move
  // without the other.
  ASSERT_TRUE(client_.SetPrefixes({"/nerova/bgp/v1/global/peer_v4/192.0.2.1", "/nerova/bgp/v1/global/peer_v4/192.0.2.2"}).ok());
  client_.ProcessUpdates({Peer("one", {.peerIP = "192.0.2.1"}), Peer("two", {.peerIP = "192.0.2.2"})}, false);
  // The revision is read after both peers are in place. Anything the watch reports as newer must
  // then come from the next batch.
  const uint64_t rev = client_.GetCurrentRevision();
  // Only the AS number of "two" changes. The recomputation covers "one" as well, but yields the
  // same record for it, and an equal record must not advance its prefix.
  client_.ProcessUpdates({Peer("two", {.peerIP = "192.0.2.2", .asNumber = api::numorstring::ASNumber(7)})}, false);
  store::StopQueue stop;
  // The unchanged key stands first in the list, and the watch must still name the second one.
  auto changed = client_.WatchPrefix("t", {"/nerova/bgp/v1/global/peer_v4/192.0.2.1", "/nerova/bgp/v1/global/peer_v4/192.0.2.2"},
                                     rev, stop);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, "/nerova/bgp/v1/global/peer_v4/192.0.2.2");

  client_.ProcessUpdates({PeerDeletion("two")}, false);
  EXPECT_EQ(Peerings().size(), 1u);
}

// The nerova_node field tells whether the peer address belongs to a known node. The peer resource
// is sent once and never touched again, so every flip below comes from the Node resource alone.
TEST_F(PeeringTest, NodeResourcesMoveTheNodeAddressSet) {
  client_.ProcessUpdates({NodeResource("node-b", "192.0.2.1/24"), Peer("p", {.node = "node-a", .peerIP = "192.0.2.1"})},
                         false);
  const std::string key = "/nerova/bgp/v1/host/node-a/peer_v4/192.0.2.1";
  EXPECT_NE(Peerings().at(key).find(R"("nerova_node":true)"), std::string::npos);
  client_.ProcessUpdates({NodeResource("node-b", "192.0.2.2/24")}, false);
  EXPECT_NE(Peerings().at(key).find(R"("nerova_node":false)"), std::string::npos);
  client_.ProcessUpdates({NodeResource("node-b", "192.0.2.1/24")}, false);
  EXPECT_NE(Peerings().at(key).find(R"("nerova_node":true)"), std::string::npos);
  // The address was put back just before, so this shows the deletion itself removing it. The node
  // also has to leave the label index.
  client_.ProcessUpdates({NodeDeletion("node-b")}, false);
  EXPECT_NE(Peerings().at(key).find(R"("nerova_node":false)"), std::string::npos);
  EXPECT_FALSE(client_.NodeLabels().NodeExists("node-b"));
}

TEST_F(PeeringTest, LabelChangeRecomputesOnlyWhenLabelsDiffer) {
  // Both nodes start with rr set to false. Node-a and node-b match the node selector, but no node
  // matches the peer selector, so there is no peering yet.
  client_.ProcessUpdates({NodeResource("node-a", "10.0.0.1/24", {{"rr", "false"}}),
                          NodeResource("node-b", "10.0.0.2/24", {{"rr", "false"}}),
                          Peer("to-rr", {.nodeSelector = "rr == 'false'", .peerSelector = "rr == 'true'"})},
                         false);
  EXPECT_TRUE(Peerings().empty());
  const std::string key = "/nerova/bgp/v1/host/node-a/peer_v4/10.0.0.2";
  ASSERT_TRUE(client_.SetPrefixes({key, "/nerova/bgp/v1/host/node-b/"}).ok());
  // Taken before the label change, so that the watch further down can show the new key as a change
  // since this revision.
  const uint64_t rev = client_.GetCurrentRevision();
  // The address is the same as before; only the label differs. The single reason shows that the
  // label change alone asked for the recomputation.
  BatchMarks marks = client_.ProcessUpdates({NodeResource("node-b", "10.0.0.2/24", {{"rr", "true"}})}, false);
  EXPECT_EQ(marks.reasons, std::vector<std::string>{"node-b updated"});
  EXPECT_TRUE(Peerings().contains(key));
  store::StopQueue stop;
  auto changed = client_.WatchPrefix("t", {key}, rev, stop);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, key);

  // The identical node once more. An update that leaves labels and address as they were must not
  // mark the peerings for recomputation.
  marks = client_.ProcessUpdates({NodeResource("node-b", "10.0.0.2/24", {{"rr", "true"}})}, false);
  EXPECT_FALSE(marks.recomputePeerings);
}

// A peer resource without an AS number matches the nodes that take the global AS number, so
// they peer back unless reversePeering is "Manual"; a node with an AS of its own does not.
TEST_F(PeeringTest, ReversePeeringsMatchTheGlobalASWhenThePeerHasNone) {
  struct Case {
    std::optional<std::string> reversePeering;
    std::string nodeAS;  // node-b's own as_num; empty for none
    bool reverse;
  };
  // The global AS number is 64512. A node that states that number itself is treated like one that
  // states none, so it peers back; 65002 differs and does not. "Auto" and an unset reversePeering
  // give the same result, while "Manual" suppresses the reverse record even where the AS numbers
  // agree.
  const Case cases[] = {
      {std::nullopt, "", true},   {std::string("Auto"), "", true},       {std::string("Manual"), "", false},
      {std::string("Auto"), "64512", true}, {std::string("Auto"), "65002", false},
  };
  AddNode("node-a", "10.0.0.1", "");
  AddNode("node-b", "10.0.0.2", "");
  for (const Case& c : cases) {
    const std::string label = c.reversePeering.value_or("<unset>") + "/" + c.nodeAS;
    // The cases share one client, so an empty nodeAS is sent as a deletion of the key, which
    // clears any number an earlier case could have left. The as_num change and the peer travel in
    // one batch, and the peerings must reflect both.
    client_.ProcessUpdates({c.nodeAS.empty() ? Deletion(model::NodeBGPConfigKey{.nodename = "node-b", .name = "as_num"})
                                             : NodeKey("node-b", "as_num", c.nodeAS),
                            Peer("b", {.node = "node-a", .peerIP = "10.0.0.2", .reversePeering = c.reversePeering})},
                           false);
    auto peerings = Peerings();
    EXPECT_TRUE(peerings.contains("/nerova/bgp/v1/host/node-a/peer_v4/10.0.0.2")) << label;
    // This check ends the test on a mismatch, because the lookup with at below would throw if the
    // key were missing.
    ASSERT_EQ(peerings.contains("/nerova/bgp/v1/host/node-b/peer_v4/10.0.0.1"), c.reverse) << label;
    if (c.reverse) {
      EXPECT_NE(peerings.at("/nerova/bgp/v1/host/node-b/peer_v4/10.0.0.1").find(R"("as_num":"64512")"),
                std::string::npos)
          << label;
    }
  }
}

// A filter change alone recomputes the peerings, which then read the passwords again.
TEST(PeeringPasswordTest, FilterChangeRecomputesThePeerings) {
  nerova::tests::LogCapture capture;
  // The factory stores the fake it makes here, which lets the test change secrets behind the
  // client's back. It is declared before the client because the factory is given its address.
  testing::FakeSecretWatcher* watcher = nullptr;
  Client client(ClientOptions{.nodeName = "node-a",
                              .newSecretWatcher = testing::FakeSecretWatchers({{{"peers", "tor"}, std::string("old")}}, &watcher)});
  testing::SyncAll(client);
  api::BGPPeerSpec spec{.peerIP = "192.0.2.1"};
  spec.password = testing::PasswordRef("peers", "tor");
  client.ProcessUpdates({Peer("p", spec)}, false);
  // Changes the stored secret after the peering was written with the old one. The record can show
  // the new value only once the peerings are computed again.
  watcher->Set("peers", "tor", std::string("new"));
  const model::ResourceKey filter{.name = "f", .kind = std::string(model::kKindBGPFilter)};
  api::BGPFilter resource;
  resource.metadata.name = "f";
  // The peer names no filter, so this one has no bearing on its record. Adding it and deleting it
  // are two batches with one recomputation each, which is why the log line is counted twice below.
  for (const backend::api::Update& u : {Pair(filter, model::Value::Make(resource)), Deletion(filter)}) {
    BatchMarks marks = client.ProcessUpdates({u}, false);
    EXPECT_EQ(marks.reasons, std::vector<std::string>{"BGPFilter updated or deleted"});
  }
  EXPECT_NE(client.GetValue("/nerova/bgp/v1/global/peer_v4/192.0.2.1")->find(R"("password":"new")"), std::string::npos);
  EXPECT_EQ(capture.Count(platform::log::Level::kInfo, "Recompute BGP peerings: BGPFilter updated or deleted"), 2u);
}

TEST(PeeringPasswordTest, UnreadableAndUnsafePasswordsLeaveNullAndNeverShowTheSecret) {
  struct Case {
    const char* name;
    Result<std::string> secret;
    const char* password;
  };
  // The quote and the newline are refused, not escaped, and the field reads null just as for a
  // failed lookup. The good value contains a dash, so the check does not demand letters and digits
  // only.
  const Case cases[] = {
      {"lookup fails", Error::New("secret not found"), "null"},
      {"quote in value", std::string("s3cr\"et"), "null"},
      {"newline in value", std::string("s3cr\net"), "null"},
      {"good", std::string("s3cret-ok"), "\"s3cret-ok\""},
  };
  // Every case gets its own log capture and its own client, so the counts of log lines below
  // belong to that case alone.
  for (const Case& c : cases) {
    nerova::tests::LogCapture capture;
    testing::FakeSecretWatcher* watcher = nullptr;
    Client client(ClientOptions{.nodeName = "node-a",
                                .newSecretWatcher = testing::FakeSecretWatchers({{{"bgp-secrets", "peer"}, c.secret}}, &watcher)});
    testing::SyncAll(client);
    api::BGPPeerSpec spec{.peerIP = "192.0.2.1"};
    spec.password = testing::PasswordRef("bgp-secrets", "peer");
    client.ProcessUpdates({Peer("p", spec)}, false);
    auto value = client.GetValue("/nerova/bgp/v1/global/peer_v4/192.0.2.1");
    ASSERT_TRUE(value.ok()) << c.name;
    // The trailing comma pins the end of the value: null must be the whole field, not the start of
    // something longer.
    EXPECT_NE(value->find(std::string(R"("password":)") + c.password + ","), std::string::npos) << c.name << *value;
    // The mesh password is asked for directly with a configuration built here, and no batch
    // carries it. It refers to the same secret as the peer, so both readers must judge it alike; a
    // refused value comes back as an empty string.
    api::BGPConfiguration config;
    config.metadata.name = "default";
    config.spec.nodeMeshPassword = spec.password;
    EXPECT_EQ(client.GetNodeMeshPassword(&config), c.password == std::string_view("null") ? "" : "s3cret-ok") << c.name;
    // "s3cr" is the part that every password in the table shares. Message and fields are searched
    // together, so a secret in a structured field is caught as well.
    for (const auto& line : capture.Lines()) {
      EXPECT_EQ((line.message + line.fields).find("s3cr"), std::string::npos) << c.name << ": " << line.message;
    }
    // One warning for the peer's password and one for the mesh password: each refused read is
    // reported once.
    if (std::string_view(c.password) == "null") {
      EXPECT_EQ(capture.LinesAt(platform::log::Level::kWarning).size(), 2u) << c.name;
    }
  }
}

// Every recomputation asks for each password it names between MarkStale and SweepStale, the
// mesh password last; a batch that recomputes nothing asks nothing.
TEST(PeeringPasswordTest, RecomputationLooksUpPasswordsBetweenMarkAndSweep) {
  testing::FakeSecretWatcher* watcher = nullptr;
  Client client(ClientOptions{.nodeName = "node-a",
                              .newSecretWatcher = testing::FakeSecretWatchers({{{"peers", "tor"}, std::string("pw")}}, &watcher)});
  testing::SyncAll(client);
  ASSERT_NE(watcher, nullptr);
  api::BGPPeerSpec spec{.peerIP = "192.0.2.1"};
  spec.password = testing::PasswordRef("peers", "tor");
  api::BGPConfigurationSpec config;
  // The fake has no entry for mesh/pw. The lookup is still expected in the call list, because the
  // request counts here and not its result.
  config.nodeMeshPassword = testing::PasswordRef("mesh", "pw");
  client.ProcessUpdates({testing::BGPConfig("default", config), Peer("p", spec)}, false);
  // The complete list is compared. A GetSecret before MarkStale or after SweepStale would fail,
  // and so would a repeated lookup.
  EXPECT_EQ(watcher->Calls(),
            (std::vector<std::string>{"MarkStale", "GetSecret peers/tor", "GetSecret mesh/pw", "SweepStale"}));
  EXPECT_NE(client.GetValue("/nerova/bgp/v1/global/peer_v4/192.0.2.1")->find(R"("password":"pw")"), std::string::npos);

  // A network key of another node plays no part in the peerings, so the count stays at the four
  // calls above.
  client.ProcessUpdates({testing::NodeKey("node-b", "network_v4", "10.0.0.0/24")}, false);
  EXPECT_EQ(watcher->Calls().size(), 4u);
}

}  // namespace
}  // namespace nerova::confd::cache

namespace nerova::confd::cache {
namespace {

// A changed default configuration re-applies its service ranges in the same batch; a cluster
// range set by the environment is kept.
TEST(ServiceReevaluationTest, ConfigurationRangesReachTheRoutesUnlessTheEnvironmentSetsClusterRanges) {
  for (bool fromEnv : {false, true}) {
    // Declared before the client, which keeps a pointer to it in its options, so that it is
    // destroyed after the client.
    platform::os::FakeEnv env;
    if (fromEnv) {
      ASSERT_TRUE(env.Set("NEROVA_ADVERTISE_CLUSTER_IPS", "10.100.0.0/16").ok());
    }
    Client client(ClientOptions{.nodeName = "node-a", .env = &env});
    testing::SyncAll(client);
    if (fromEnv) {
      // Hands over the range from the environment by hand, before the configuration arrives, so
      // that the configuration has something to override.
      client.OnClusterIPsUpdate({"10.100.0.0/16"});
    }
    api::BGPConfigurationSpec spec;
    spec.serviceClusterIPs = std::vector<api::ServiceClusterIPBlock>{{.cidr = "10.96.0.0/12"}};
    spec.serviceExternalIPs = std::vector<api::ServiceExternalIPBlock>{{.cidr = "192.0.2.0/24"}};
    client.ProcessUpdates({testing::BGPConfig("default", spec)}, false);
    auto values = client.GetValues({"/nerova/staticroutes/"});
    ASSERT_TRUE(values.ok());
    EXPECT_TRUE(values->contains("/nerova/staticroutes/192.0.2.0-24")) << fromEnv;
    EXPECT_EQ(values->contains("/nerova/staticroutes/10.96.0.0-12"), !fromEnv);
    EXPECT_EQ(values->contains("/nerova/staticroutes/10.100.0.0-16"), fromEnv);
  }
}

}  // namespace
}  // namespace nerova::confd::cache

namespace nerova::confd::cache {
namespace {

// Sets labels and no BGP addresses, so that two such updates for one node can differ in nothing
// but their labels.
backend::api::Update NodeWithLabels(const std::string& name, std::map<std::string, std::string> labels) {
  apis::internalapi::Node node;
  node.metadata.name = name;
  for (const auto& [k, v] : labels) {
    node.metadata.labels[k] = v;
  }
  return testing::Pair(model::ResourceKey{.name = name, .kind = std::string(apis::internalapi::kKindNode)},
                       model::Value::Make(std::move(node)), backend::api::UpdateType::kUpdated);
}

// With a Kubernetes client, the first batch that changes service advertisement makes and starts
// a route generator; every such batch, and a label change of this node, asks it to resync.
TEST(RouteGeneratorSeamTest, ServiceAdvertisementChangesStartAndResyncTheGenerator) {
  nerova::tests::LogCapture capture;
  testing::RouteGeneratorCalls calls;
  Client client(ClientOptions{.nodeName = "node-a", .newRouteGenerator = testing::FakeRouteGenerators(calls)});
  testing::SyncAll(client);
  // Syncing by itself must not make a generator; it takes a change in service advertisement.
  EXPECT_FALSE(client.HasRouteGenerator());
  api::BGPConfigurationSpec spec;
  spec.serviceExternalIPs = std::vector<api::ServiceExternalIPBlock>{{.cidr = "192.0.2.0/24"}};
  client.ProcessUpdates({testing::BGPConfig("default", spec)}, false);
  EXPECT_TRUE(client.HasRouteGenerator());
  EXPECT_TRUE(capture.Logged(platform::log::Level::kInfo, "Starting route generator due to service advertisement update"));
  spec.serviceExternalIPs->push_back({.cidr = "198.51.100.0/24"});
  client.ProcessUpdates({testing::BGPConfig("default", spec)}, false);
  client.ProcessUpdates({NodeWithLabels("node-a", {{"rack", "1"}})}, false);
  // Node-b is not the local node, so its labels have no say in what node-a advertises and no
  // resync is asked for.
  client.ProcessUpdates({NodeWithLabels("node-b", {{"rack", "1"}})}, false);
  client.ProcessUpdates({NodeWithLabels("node-a", {{"rack", "1"}})}, false);  // unchanged labels
  std::lock_guard lock(calls.mu);
  EXPECT_EQ(calls.made, 1);
  EXPECT_EQ(calls.started, 1);
  // Three of the five batches count: the first configuration, the added external range and the new
  // label of node-a. The batch for node-b and the repeated labels of node-a add nothing.
  EXPECT_EQ(calls.resyncs, 3);
}

// Calls StartRouteGenerator directly on a client that has not been through SyncAll. Without a
// generator nothing would ever report this source as ready, so the client has to do it itself.
TEST(RouteGeneratorSeamTest, AFailedGeneratorIsLoggedAndTheSourceCountsAsReady) {
  struct Case {
    const char* name;
    bool factory;
    bool fails;
  };
  for (const Case& c : {Case{"no Kubernetes client", false, false}, Case{"making it fails", true, true},
                        Case{"made", true, false}}) {
    nerova::tests::LogCapture capture;
    testing::RouteGeneratorCalls calls;
    ClientOptions options{.nodeName = "node-a"};
    // Leaving the factory unset is how a client without Kubernetes is set up.
    if (c.factory) {
      options.newRouteGenerator =
          testing::FakeRouteGenerators(calls, c.fails ? std::optional(Error::New("no informers")) : std::nullopt);
    }
    Client client(std::move(options));
    client.StartRouteGenerator("Failed to start route generator, routes will not be advertised");
    EXPECT_EQ(client.HasRouteGenerator(), c.factory && !c.fails) << c.name;
    // Having no factory is a normal setup and logs no error. Only a factory that returns an error
    // produces the line, with the cause in its error field.
    EXPECT_EQ(capture.Count(platform::log::Level::kError, "Failed to start route generator, routes will not be advertised",
                            "error=no informers"),
              c.fails ? 1u : 0u)
        << c.name;
    // A generator that runs reports its own readiness; otherwise the source is ready at once.
    EXPECT_EQ(capture.Logged(platform::log::Level::kInfo, "Source SourceRouteGenerator readiness changed, ready=true"),
              !client.HasRouteGenerator())
        << c.name;
    const bool running = client.HasRouteGenerator();  // the cache lock before the calls' lock, as the factory takes them
    std::lock_guard lock(calls.mu);
    EXPECT_EQ(calls.started, running ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace nerova::confd::cache
