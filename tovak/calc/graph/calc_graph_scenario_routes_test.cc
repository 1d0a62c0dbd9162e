// Whole-graph scenarios of the routes of IPAM blocks, with and without a route resolver, through
// the validation filter and the real driver on a fake clock.
#include "tests/support/calc/dataplane_model.h"

#include "tests/support/calc/l3_route_resolver_testing.h"
#include "tovak/calc/graph/calc_graph_scenario_testing.h"
#include "tovak/calc/graph/calc_graph_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace graphtesting;  // NOLINT: the fixtures of this test
using tests::calc::GraphHarness;
using scenariotesting::InSync;
using scenariotesting::NodeB;
using scenariotesting::Pool;
using ::testing::IsEmpty;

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
