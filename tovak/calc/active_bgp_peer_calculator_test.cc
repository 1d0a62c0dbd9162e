#include "tovak/calc/active_bgp_peer_calculator.h"

#include "lib/apis/internalapi/node.h"
#include "platform/log/log.h"
#include "tests/support/calc/updates.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/endpoint_calculators_testing.h"

#include <gtest/gtest.h>

#include <string>

// In the namespace of the fixtures, whose helpers so come before like-named ones of the
// other test files.
namespace nerova::tovak::calc::endpointcalctesting {
namespace {

namespace model = backend::model;
namespace internalapi = apis::internalapi;
using backend::api::SyncStatus;
using backend::api::Update;
using tests::calc::Deletion;
using tests::calc::Put;

// The BGP peer of each local workload endpoint: a peer applies when it names this node, or
// names none and its node selector (none: every node) matches this node's labels, and its
// local-workload selector (none: no endpoint) selects the endpoint, profile labels included;
// the first name wins; the endpoint is re-sent only when the winner changes.
TEST(ActiveBGPPeerCalculator, PeerOfEachEndpoint) {
  const Update w1 = Put(Wep("ns/w1"), Endpoint({{"app", "web"}}));
  const Update w2 = Put(Wep("ns/w2"), Endpoint({{"app", "db"}}, {"kns.prod"}));
  const Update zone = Node({{"zone", "z1"}});
  const Scenario scenarios[] = {
      {"by node name, whatever the node selector",
       {{{zone, w1, Peer("p", "node-a", "zone == 'nope'", "app == 'web'")}, {{"ns/w1/eth0", "p"}}}}},
      {"another node's name", {{{zone, w1, Peer("p", "node-b", "", "app == 'web'")}, {{"ns/w1/eth0", ""}}}}},
      {"neither node nor node selector", {{{w1, Peer("p", "", "", "app == 'web'")}, {{"ns/w1/eth0", "p"}}}}},
      {"by node selector", {{{zone, w1, Peer("p", "", "zone == 'z1'", "app == 'web'")}, {{"ns/w1/eth0", "p"}}}}},
      {"no local-workload selector", {{{zone, w1, Peer("p", "node-a", "", "")}, {{"ns/w1/eth0", ""}}}}},
      {"invalid selectors select nothing",
       {{{zone, w1, Peer("p", "", "zone ==", "app == 'web'"), Peer("q", "node-a", "", "app ==")},
         {{"ns/w1/eth0", ""}}}}},
      {"first name wins",
       {{{w1, Peer("b", "", "", "app == 'web'"), Peer("a", "", "", "has(app)")}, {{"ns/w1/eth0", "a"}}},
        {{Peer("c", "", "", "all()")}, {{"ns/w1/eth0", "a"}}, Strings{}},
        {{Deletion(Resource(model::kKindBGPPeer, "a"))}, {{"ns/w1/eth0", "b"}}, Strings{"ns/w1/eth0"}},
        {{Deletion(Resource(model::kKindBGPPeer, "b")), Deletion(Resource(model::kKindBGPPeer, "c"))},
         {{"ns/w1/eth0", ""}}}}},
      {"labels inherited through a profile",
       {{{w2, Peer("p", "", "", "env == 'prod'")}, {{"ns/w2/eth0", ""}}},
        {{Profile("kns.prod", {{"env", "prod"}})}, {{"ns/w2/eth0", "p"}}},
        {{Profile("kns.prod", {{"env", "dev"}})}, {{"ns/w2/eth0", ""}}}}},
      {"the node's labels changing",
       {{{zone, w1, Peer("p", "", "zone == 'z1'", "app == 'web'")}, {{"ns/w1/eth0", "p"}}},
        {{Node({{"zone", "z2"}})}, {{"ns/w1/eth0", ""}}},
        {{Node({{"zone", "z2"}})}, {{"ns/w1/eth0", ""}}, Strings{}},
        {{Deletion(Resource(internalapi::kKindNode, "node-a"))}, {{"ns/w1/eth0", ""}}, Strings{}},
        {{zone}, {{"ns/w1/eth0", "p"}}}}},
      {"a deleted endpoint is sent no peer", {{{w1, Peer("p", "", "", "all()")}, {}}, {{Deletion(Wep("ns/w1"))}, {{"ns/w1/eth0", ""}}}}},
  };
  for (const Scenario& s : scenarios) {
    RunScenario(s, [](const ::tovak::WorkloadEndpoint& m) { return m.local_bgp_peer().bgp_peer_name(); });
  }
}

// An unchanged label set of this node logs nothing; its deletion logs the warning.
TEST(ActiveBGPPeerCalculator, NodeLabelLogs) {
  tests::LogCapture logs;
  ActiveBGPPeerCalculator abp("node-a");
  abp.OnUpdate(Node({{"zone", "z1"}}));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "Labels of the local host updated."));
  const size_t lines = logs.Lines().size();
  abp.OnUpdate(Node({{"zone", "z1"}}));
  abp.OnUpdate(Put(Resource(internalapi::kKindNode, "node-b"), internalapi::Node{}));
  EXPECT_EQ(logs.Lines().size(), lines);
  abp.OnUpdate(Deletion(Resource(internalapi::kKindNode, "node-a")));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning,
                          "Node resource for this node was deleted. Local BGP peer calculation may be disrupted."));
}

}  // namespace
}  // namespace nerova::tovak::calc::endpointcalctesting
