// Whole-graph scenarios: updates and statuses in through the validation filter, every message
// of every output queue applied to a dataplane model, the real driver on a fake clock.
#include "tests/support/calc/dataplane_model.h"

#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/resource.h"
#include "lib/net/prefix.h"
#include "tovak/calc/calc_graph_scenario_testing.h"
#include "tovak/calc/calc_graph_testing.h"
#include "tovak/calc/l3_route_resolver_testing.h"
#include "tovak/calc/lookups_cache.h"
#include "tovak/calc/stats_collector.h"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace graphtesting;  // NOLINT: the fixtures of this test
using backend::api::SyncStatus;
using tests::calc::GraphHarness;
using tests::calc::GraphHarnessOptions;
using scenariotesting::InSync;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The position of the first text starting with prefix at or after from; npos when none.
size_t Find(const Strings& texts, const std::string& prefix, size_t from = 0) {
  for (size_t i = from; i < texts.size(); ++i) {
    if (texts[i].rfind(prefix, 0) == 0) {
      return i;
    }
  }
  return std::string::npos;
}

// u as the first update of its key, as a syncer sends it.
Update AsNew(Update u) {
  u.updateType = backend::api::UpdateType::kNew;
  return u;
}

// Every output queue received the same messages in the same order, and no model saw a fault.
void ExpectIdenticalOutputs(const GraphHarness& h) {
  for (size_t i = 0; i < h.Outputs(); ++i) {
    EXPECT_THAT(h.Model(i).Faults(), IsEmpty()) << "output " << i;
    EXPECT_EQ(h.Model(i).Texts(), h.Model(0).Texts()) << "output " << i;
  }
}

// A policy's sets and members come before the policy, and the policy before the local endpoints
// it selects; the first flush ends with the one InSync. A later edit of the policy's rules and
// order replaces set, policy and endpoint in one flush, the old set removed after them.
TEST(CalcGraphScenario, PolicyChangeReachesEveryOutputInOrder) {
  GraphHarness h({.config = BaseConfig(), .outputs = 3});
  h.Send({Tier(), Put(Pol("p"), PolicyFrom("app == 'web'", "role == 'db'")),
          Put(Wep("web"), Endpoint({{"app", "web"}}, "10.0.0.1/32")),
          Put(Wep("db-remote", "node-b"), Endpoint({{"role", "db"}}, "10.0.1.2/32"))});
  InSync(h);
  const Strings first = h.Model(0).Texts();
  const size_t set = Find(first, "IPSetUpdate");
  const size_t policy = Find(first, "ActivePolicyUpdate");
  const size_t endpoint = Find(first, "WorkloadEndpointUpdate");
  ASSERT_NE(set, std::string::npos);
  ASSERT_NE(policy, std::string::npos);
  ASSERT_NE(endpoint, std::string::npos);
  EXPECT_LT(set, policy);
  EXPECT_LT(policy, endpoint);
  EXPECT_THAT(first[set], HasSubstr("members: \"10.0.1.2/32\""));
  EXPECT_EQ(first.back(), "InSync");
  EXPECT_EQ(h.Model(0).InSyncs(), 1);
  EXPECT_THAT(h.Model(0).Items("WorkloadEndpoint"), SizeIs(1));

  model::Policy edited = PolicyFrom("app == 'web'", "role == 'cache'");
  edited.order = 20;
  h.Send({Put(Pol("p"), edited)});
  h.Settle();
  const Strings all = h.Model(0).Texts();
  const Strings edit(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end());
  ASSERT_THAT(edit, SizeIs(4)) << ::testing::PrintToString(edit);
  EXPECT_THAT(edit[0], ::testing::StartsWith("IPSetUpdate"));
  EXPECT_THAT(edit[1], ::testing::StartsWith("ActivePolicyUpdate"));
  EXPECT_THAT(edit[2], ::testing::StartsWith("WorkloadEndpointUpdate"));
  EXPECT_THAT(edit[3], ::testing::StartsWith("IPSetRemove"));
  EXPECT_THAT(h.Model(0).IPSets(), SizeIs(1));
  EXPECT_EQ(h.Model(0).InSyncs(), 1);
  ExpectIdenticalOutputs(h);
}

Update NodeB(std::string v4) {
  apis::internalapi::Node node;
  node.metadata.name = "node-b";
  node.spec.bgp = apis::internalapi::NodeBGPSpec{.ipv4Address = std::move(v4)};
  return Put(model::ResourceKey{.name = "node-b", .kind = std::string(apis::internalapi::kKindNode)}, node);
}

// Another host's workload endpoint is an IP-set member, is found in the endpoint cache, is
// counted and (addresses of workloads being the route source) routed, but yields no endpoint
// message;
// another host's tunnel address gives its tunnel endpoint and no configuration change.
TEST(CalcGraphScenario, RemoteHostReachesClusterWideNodesOnly) {
  config::Config conf = BaseConfig();
  conf.RouteSource = "WorkloadIPs";
  conf.Encapsulation.VXLANEnabled = true;
  GraphHarness h({.config = conf, .outputs = 1, .lookupsCache = true});
  h.Send({Tier(), Put(Pol("p"), PolicyFrom("app == 'web'", "role == 'db'")),
          AsNew(Put(Wep("web"), Endpoint({{"app", "web"}}, "10.0.0.1/32"))),
          AsNew(Put(Wep("db-remote", "node-b"), Endpoint({{"role", "db"}}, "10.0.1.2/32"))),
          AsNew(NodeB("192.168.0.2/24"))});
  InSync(h);
  const auto& m = h.Model(0);
  EXPECT_EQ(h.LastStats().NumWorkloadEndpoints, 2) << h.LastStats().String();
  EXPECT_EQ(h.LastStats().NumHosts, 2) << h.LastStats().String();
  ASSERT_THAT(m.IPSets(), SizeIs(1));
  EXPECT_THAT(m.IPSets().begin()->second, ElementsAre("10.0.1.2/32"));
  EXPECT_THAT(m.Items("WorkloadEndpoint"), SizeIs(1));
  EXPECT_TRUE(m.Items("Route").contains("10.0.1.2/32")) << m.Dump();
  auto [data, found] = h.Caches()->GetEndpoint(*IPStringToArray("10.0.1.2"));
  ASSERT_TRUE(found);
  EXPECT_FALSE(data->IsLocal());
  const std::string config = m.Last("ConfigUpdate");

  const size_t before = m.Texts().size();
  h.Send({Put(model::HostConfigKey{.hostname = "node-b", .name = "IPv4VXLANTunnelAddr"}, std::string("10.0.1.0"))});
  h.Settle();
  const Strings all = m.Texts();
  const Strings after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_FALSE(after.empty());
  for (const std::string& text : after) {
    EXPECT_THAT(text, ::testing::Not(::testing::StartsWith("ConfigUpdate")));
  }
  EXPECT_THAT(m.Items("VXLANTunnelEndpoint"), SizeIs(1));
  EXPECT_THAT(m.Items("VXLANTunnelEndpoint").begin()->second, HasSubstr("ipv4_addr: \"10.0.1.0\""));
  EXPECT_EQ(m.Last("ConfigUpdate"), config);
  EXPECT_THAT(m.Faults(), IsEmpty());
}

// A ready flag that turns false puts the not-ready marker first in the next flush.
TEST(CalcGraphScenario, ReadyFlagFalseSendsNotReadyFirst) {
  GraphHarness h({.config = BaseConfig(), .outputs = 2});
  h.Send({Put(model::ReadyFlagKey{}, true), Tier()});
  InSync(h);
  EXPECT_EQ(h.Model(0).NotReadys(), 0);
  const size_t before = h.Model(0).Texts().size();
  h.Send({Put(model::ReadyFlagKey{}, false), Put(Wep("web"), Endpoint({{"app", "web"}}, "10.0.0.1/32"))});
  h.Settle();
  const Strings& all = h.Model(0).Texts();
  ASSERT_GT(all.size(), before);
  EXPECT_EQ(all[before], "DatastoreNotReady");
  EXPECT_EQ(h.Model(0).NotReadys(), 1);
  ExpectIdenticalOutputs(h);
}

Update Pool(std::string_view cidr, std::string vxlanMode) {
  const net::IPNet net = net::MustParseCIDR(cidr);
  return Put(model::IPPoolKey{.cidr = net::PrefixFromIPNet(net)},
             model::IPPool{.cidr = net, .vxlanMode = std::move(vxlanMode), .ipam = true});
}

// A pool change after the initial sync that changes the encapsulation is reported as an
// Encapsulation message; before in-sync nothing is.
TEST(CalcGraphScenario, PoolChangeAfterInSyncReportsEncapsulation) {
  GraphHarness h({.config = BaseConfig(), .outputs = 1});
  h.Send({Pool("10.0.0.0/16", "")});
  InSync(h);
  const size_t before = h.Model(0).Texts().size();
  h.Send({Pool("10.1.0.0/16", "always")});
  h.Settle();
  const Strings& all = h.Model(0).Texts();
  EXPECT_NE(Find(all, "Encapsulation", before), std::string::npos) << ::testing::PrintToString(all);
  EXPECT_THAT(h.Model(0).Last("Encapsulation"), HasSubstr("vxlan_enabled: true"));
  EXPECT_THAT(h.Model(0).Faults(), IsEmpty());
}

// With neither resolver a block brings no route; with the default route source the route
// resolver turns it into one.
TEST(CalcGraphScenario, BlocksRouteOnlyWithTheResolver) {
  for (bool vxlan : {false, true}) {
    SCOPED_TRACE(vxlan);
    config::Config conf = BaseConfig();
    conf.Encapsulation.IPIPEnabled = true;
    conf.ProgramClusterRoutes = "Disabled";
    conf.Encapsulation.VXLANEnabled = vxlan;
    GraphHarness h({.config = conf, .outputs = 1});
    h.Send({NodeB("192.168.0.2/24"), Pool("10.0.0.0/16", "always"), routetesting::BlockPut("10.0.5.0/26", "node-b")});
    InSync(h);
    EXPECT_EQ(h.Model(0).Items("Route").contains("10.0.5.0/26"), vxlan) << h.Model(0).Dump();
    EXPECT_THAT(h.Model(0).Faults(), IsEmpty());
  }
}

}  // namespace
}  // namespace nerova::tovak::calc
