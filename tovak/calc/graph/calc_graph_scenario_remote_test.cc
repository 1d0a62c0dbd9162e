// Whole-graph scenarios of another host's endpoints and node: the IP sets, the endpoint cache,
// the statistics and the routes they reach, through the validation filter and the real driver
// on a fake clock.
#include "tests/support/calc/dataplane_model.h"

#include "tovak/calc/driver/stats_collector.h"
#include "tovak/calc/graph/calc_graph_scenario_testing.h"
#include "tovak/calc/graph/calc_graph_testing.h"
#include "tovak/calc/lookups/service_lookups_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace graphtesting;  // NOLINT: the fixtures of this test
using tests::calc::GraphHarness;
using scenariotesting::AsNew;
using scenariotesting::InSync;
using scenariotesting::NodeB;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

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
  auto [data, found] = EndpointCacheView(*h.Caches()).GetEndpoint(*IPStringToArray("10.0.1.2"));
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

}  // namespace
}  // namespace nerova::tovak::calc
