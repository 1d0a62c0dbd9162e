/*
 * Drives the two node processors and the CIDR tracker with hand-built nodes and compares what
 * comes back as text. MakeNode builds the node, V3Pair wraps it with a revision, Process converts
 * it, and Show renders key, value and revision, so one string comparison covers all three.
 * Positions in the result matter: the policy agent's processor puts seven fixed keys before its
 * blocks, the template daemon's puts eight before its affinities. Tests that turn pod CIDRs on
 * keep one processor across several calls, because each result depends on the CIDRs recorded by
 * the calls before it.
 */
#include "lib/backend/syncersv1/updateprocessors/nodes.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/syncersv1/updateprocessors/updateprocessors_testing.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::backend::syncersv1::updateprocessors {
namespace {

using apis::internalapi::Node;
using testing::Show;
using testing::V3Deletion;
using testing::V3Pair;
using Names = std::vector<std::string>;

const std::string kKey = "4bUIxNQ0jf1NJm6JKHHdf7KF7fEs9bVkCXexHqknL3s=";  // 32 bytes in base64

// The name is fixed to host1, so successive calls on one processor are updates of the same node.
// Leaving out the status gives a node without pod CIDRs or public keys.
Node MakeNode(apis::internalapi::NodeSpec spec, apis::internalapi::NodeStatus status = {}) {
  return {.metadata = {.name = "host1"}, .spec = std::move(spec), .status = std::move(status)};
}

// Every pair of the agent's processor but the node itself, which is checked apart.
Names WithoutNode(const api::ProcessResult& result) {
  Names out;
  for (const model::KVPair& kv : result.pairs) {
    // Get gives null when the key is of another type, so just the pair keyed by ResourceKey is
    // left out and the other pairs keep their order.
    if (kv.key.Get<model::ResourceKey>() == nullptr) {
      out.push_back(Show(kv));
    }
  }
  return out;
}

// The agent's processor: tunnel addresses, MACs, the node and its WireGuard record; an
// address that does not parse leaves its key without a value and comes back as the error.
TEST(TovakNodeUpdateProcessor, ConvertsTunnelAddressesAndWireguard) {
  tests::LogCapture logs;
  auto processor = NewTovakNodeUpdateProcessor(false);
  // Each field takes a different path: a valid address, one that cannot be parsed, a MAC text that
  // is passed on unchecked, and an IPv6 address that comes out shortened from fd00:0::1 to
  // fd00::1. The IPv6 MAC is left unset, so its key is expected without a value.
  Node node = MakeNode({.bgp = apis::internalapi::NodeBGPSpec{.ipv4IPIPTunnelAddr = "10.0.0.1"},
                        .ipv4VXLANTunnelAddr = "10.0.0.x",
                        .vxlanTunnelMACAddr = "whatever",
                        .ipv6VXLANTunnelAddr = "fd00:0::1"});
  model::KVPair pair = V3Pair("Node", node, "7");
  auto result = processor->Process(pair);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Message(), "failed to parse IPv4VXLANTunnelAddr as an IP address");
  EXPECT_EQ(WithoutNode(result),
            (Names{"HostConfig(node=host1,name=IpInIpTunnelAddr)=\"10.0.0.1\"@7",
                   "HostConfig(node=host1,name=IPv4VXLANTunnelAddr)@7",
                   "HostConfig(node=host1,name=VXLANTunnelMACAddr)=\"whatever\"@7",
                   "HostConfig(node=host1,name=IPv6VXLANTunnelAddr)=\"fd00::1\"@7",
                   "HostConfig(node=host1,name=VXLANTunnelMACAddrV6)@7", "Node(nodename=host1)@7"}));
  // ASSERT stops the test here when the count is wrong, which keeps the index below within range.
  ASSERT_EQ(result.pairs.size(), 7u);
  EXPECT_TRUE(result.pairs[5].value.SameAs(pair.value)) << "the node itself";
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Failed to parse IPv4VXLANTunnelAddr"));

  // The expected text is that of the seventh pair, the WireGuard record; an empty error means that
  // none may be reported.
  struct WireguardCase {
    const char* name;
    Node node;
    std::string wireguard;
    std::string error;
  };
  // The two kinds of bad input differ. An address that does not parse is dropped from the record
  // while its valid neighbour stays, so "bad" leaves just interfaceIPv4Addr. A malformed public
  // key is reported but still published as given. With no WireGuard data at all the key has no
  // value.
  const std::vector<WireguardCase> cases = {
      {"only a public key", MakeNode({}, {.wireguardPublicKey = kKey}),
       "Node(nodename=host1)={\"publicKey\":\"" + kKey + "\"}@7", ""},
      {"addresses",
       MakeNode({.wireguard = apis::internalapi::NodeWireguardSpec{.interfaceIPv4Address = "10.1.0.1",
                                                                   .interfaceIPv6Address = "bad"}}),
       "Node(nodename=host1)={\"interfaceIPv4Addr\":\"10.1.0.1\"}@7",
       "failed to parse InterfaceIPv6Address as an IP address"},
      {"bad key still carried", MakeNode({}, {.wireguardPublicKeyV6 = "short"}),
       "Node(nodename=host1)={\"publicKeyV6\":\"short\"}@7", "failed to parse PublicKeyV6 as IPv6 Wireguard public-key"},
      {"nothing", MakeNode({}), "Node(nodename=host1)@7", ""},
  };
  for (const WireguardCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto converted = processor->Process(V3Pair("Node", c.node, "7"));
    // at() throws if the result has fewer than seven pairs, where plain indexing would read past
    // the end.
    EXPECT_EQ(Show(converted.pairs.at(6)), c.wireguard);
    EXPECT_EQ(converted.error ? converted.error->Message() : "", c.error);
  }
  EXPECT_EQ(processor->Process(V3Deletion("Profile", "x")).error->Message(),
            "Incorrect key type - expecting resource of kind Node");
  // The key is acceptable this time, so the refusal comes from the value, which holds a string
  // instead of a node.
  EXPECT_EQ(processor->Process(model::KVPair{.key = model::ResourceKey{.name = "host1", .kind = "Node"},
                                             .value = model::Value::Make(std::string("x"))})
                .error->Message(),
            "Incorrect value type - expecting resource of kind Node");
}

// With pod CIDRs, each update deletes the blocks of the CIDRs the node no longer lists, then
// publishes its current ones; deleting the node deletes every key it had.
TEST(TovakNodeUpdateProcessor, TracksPodCIDRs) {
  tests::LogCapture logs;
  auto processor = NewTovakNodeUpdateProcessor(true);
  // Returns just the pairs after the seven fixed keys. The processor is captured by reference, so
  // each call builds on the CIDRs left by the previous one.
  auto blocks = [&](Names cidrs, std::string revision) {
    Names out;
    auto result = processor->Process(V3Pair("Node", MakeNode({}, {.podCIDRs = cidrs}), revision));
    for (size_t i = 7; i < result.pairs.size(); ++i) {
      out.push_back(Show(result.pairs[i]));
    }
    return out;
  };
  EXPECT_EQ(blocks({"10.0.1.0/24", "10.0.2.0/24"}, "1").size(), 2u);
  EXPECT_EQ(blocks({"10.0.2.0/24", "10.0.3.0/24", "bogus"}, "2"),
            (Names{"BlockKey(cidr=10.0.1.0/24)@2",
                   "BlockKey(cidr=10.0.2.0/24)={\"cidr\":\"10.0.2.0/24\",\"affinity\":\"host:host1\","
                   "\"allocations\":null,\"unallocated\":null,\"attributes\":null,\"sequenceNumber\":0,"
                   "\"sequenceNumberForAllocation\":null,\"deleted\":false}@2",
                   "BlockKey(cidr=10.0.3.0/24)={\"cidr\":\"10.0.3.0/24\",\"affinity\":\"host:host1\","
                   "\"allocations\":null,\"unallocated\":null,\"attributes\":null,\"sequenceNumber\":0,"
                   "\"sequenceNumberForAllocation\":null,\"deleted\":false}@2"}));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Failed to parse Node PodCIDR"));

  // A resync start must not clear the recorded CIDRs, otherwise the deletion below could not name
  // the two blocks still published for the node. The unparsable text gives no deletion either,
  // hence nine pairs and not ten.
  processor->OnSyncerStarting();
  auto deleted = processor->Process(V3Deletion("Node", "host1", "", "3"));
  Names shown = Show(deleted);
  ASSERT_EQ(shown.size(), 9u) << "seven keys and the two CIDRs seen before the resync";
  for (const model::KVPair& kv : deleted.pairs) {
    EXPECT_FALSE(kv.value) << Show(kv);
  }
  EXPECT_EQ(shown[7], "BlockKey(cidr=10.0.2.0/24)@3");
  EXPECT_EQ(shown[8], "BlockKey(cidr=10.0.3.0/24)@3");
}

// The template daemon's processor: BGP addresses and networks, AS number, cluster ID and
// WireGuard addresses, the empty text where the node has no such part.
TEST(BGPNodeUpdateProcessor, ConvertsBGPFields) {
  // Each entry of pairs is the text expected after the key, in the order of the names list below.
  // An entry of ="" means a value that is the empty text, while an empty entry means no value at
  // all.
  struct Case {
    const char* name;
    Node node;
    Names pairs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"address with prefix",
       MakeNode({.bgp = apis::internalapi::NodeBGPSpec{.asNumber = nerova::api::numorstring::ASNumber(65001),
                                                       .ipv4Address = "10.0.0.1/24",
                                                       .ipv6Address = "fd00::1",
                                                       .routeReflectorClusterID = "224.0.0.1"},
                 .wireguard = apis::internalapi::NodeWireguardSpec{.interfaceIPv4Address = "10.9.0.1"}}),
       {"=\"10.0.0.1\"", "=\"fd00::1\"", "=\"10.0.0.0/24\"", "=\"fd00::1/128\"", "=\"65001\"", "=\"224.0.0.1\"",
        "=\"10.9.0.1\"", "=\"\""},
       ""},
      {"bare address", MakeNode({.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = "10.0.0.1"}}),
       {"=\"10.0.0.1\"", "=\"\"", "=\"10.0.0.1/32\"", "", "", "=\"\"", "=\"\"", "=\"\""}, ""},
      {"no BGP part", MakeNode({}), {"=\"\"", "=\"\"", "", "", "", "=\"\"", "=\"\"", "=\"\""}, ""},
      {"both unparsable keep the IPv4 error",
       MakeNode({.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = "x4", .ipv6Address = "x6"}}),
       {"=\"\"", "=\"\"", "", "", "", "=\"\"", "=\"\"", "=\"\""}, "invalid CIDR address: x4"},
  };
  const Names names = {"ip_addr_v4", "ip_addr_v6", "network_v4", "network_v6",
                       "as_num",     "rr_cluster_id", "wireguard_addr_v4", "wireguard_addr_v6"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh processor for each case keeps the cases independent of one another.
    auto result = NewBGPNodeUpdateProcessor(false)->Process(V3Pair("Node", c.node, "4"));
    Names expected;
    for (size_t i = 0; i < names.size(); ++i) {
      expected.push_back("HostBGPConfig(node=host1; name=" + names[i] + ")" + c.pairs[i] + "@4");
    }
    EXPECT_EQ(Show(result), expected);
    EXPECT_EQ(result.error ? result.error->Message() : "", c.error);
  }

  auto processor = NewBGPNodeUpdateProcessor(true);
  EXPECT_FALSE(
      processor->Process(V3Pair("Node", MakeNode({}, {.podCIDRs = Names{"10.0.1.0/24", "10.0.2.0/24"}}), "1")).error);
  auto moved = processor->Process(V3Pair("Node", MakeNode({}, {.podCIDRs = Names{"10.0.2.0/24"}}), "2"));
  ASSERT_EQ(moved.pairs.size(), 10u);
  EXPECT_EQ(Show(moved.pairs[8]), "BlockAffinityKey(cidr=10.0.1.0/24, host=host1, affinityType=)@2");
  EXPECT_EQ(Show(moved.pairs[9]),
            "BlockAffinityKey(cidr=10.0.2.0/24, host=host1, affinityType=)={\"state\":\"confirmed\",\"deleted\":false}@2");
  auto deleted = processor->Process(V3Deletion("Node", "host1", "", "3"));
  ASSERT_EQ(deleted.pairs.size(), 9u);
  for (const model::KVPair& kv : deleted.pairs) {
    EXPECT_FALSE(kv.value) << Show(kv);
  }
}

// The tracker gives the CIDRs dropped since the last call, in their old order.
TEST(NodeCIDRTracker, GivesDroppedCIDRs) {
  NodeCIDRTracker tracker;
  EXPECT_EQ(tracker.SetNodeCIDRs("n", {"a", "b"}), Names{});
  EXPECT_EQ(tracker.SetNodeCIDRs("n", {"b", "c"}), Names{"a"});
  // An empty list for a node not seen before drops nothing, and it leaves the record of "n" alone,
  // as the next call shows.
  EXPECT_EQ(tracker.SetNodeCIDRs("other", {}), Names{});
  EXPECT_EQ(tracker.SetNodeCIDRs("n", {}), (Names{"b", "c"}));
  EXPECT_EQ(tracker.SetNodeCIDRs("n", {}), Names{}) << "forgotten once empty";
}

}  // namespace
}  // namespace nerova::backend::syncersv1::updateprocessors
