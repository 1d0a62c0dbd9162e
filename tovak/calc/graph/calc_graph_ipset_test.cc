// The IP-set glue of the assembled graph, read through callbacks that log only its calls.
#include "tovak/calc/graph/calc_graph.h"

#include "lib/net/ip.h"
#include "lib/std/uniquelabels/map.h"
#include "tovak/calc/graph/calc_graph_testing.h"

#include <prometheus/gauge.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace graphtesting;  // NOLINT: the fixtures of this test
using tests::calc::Deletion;
using ::testing::ElementsAre;

// The IP-set glue announces a set before its first member and removes it as a whole when its
// last user goes (the member index forgets its members without reporting them); the
// active-selector gauge counts the sets and returns to its former value.
TEST(CalcGraphFlow, IPSetGlueOrdersSetsAroundMembersAndCountsThem) {
  config::Config conf = BaseConfig();
  NullCallbacks callbacks;
  auto graph = NewCalculationGraph(callbacks, nullptr, conf, [] {});
  const double before = ActiveLocalSelectorsGauge().Value();
  graph->OnUpdates({Tier(), Put(Wep("db", "node-b"), Endpoint({{"role", "db"}}, "10.0.1.2/32")),
                    Put(Wep("web"), Endpoint({{"app", "web"}}, "10.0.0.1/32")),
                    Put(Pol("p"), PolicyFrom("app == 'web'", "role == 'db'"))});
  ASSERT_EQ(callbacks.log.size(), 2u);
  EXPECT_THAT(callbacks.log[0], ::testing::StartsWith("added s:"));
  const std::string id = callbacks.log[0].substr(6);
  EXPECT_EQ(callbacks.log[1], "+" + id + " 10.0.1.2/32");
  EXPECT_EQ(ActiveLocalSelectorsGauge().Value(), before + 1);

  callbacks.log.clear();
  graph->OnUpdates({Deletion(Pol("p"))});
  EXPECT_THAT(callbacks.log, ElementsAre("removed " + id));
  EXPECT_EQ(ActiveLocalSelectorsGauge().Value(), before);
}

// "Auto" (the default) hides a member another member of the set covers; "Disabled" keeps it.
TEST(CalcGraphFlow, NFTablesModeDecidesOverlapSuppression) {
  for (const auto& [mode, members] : std::vector<std::pair<std::string, Strings>>{
           {"Auto", {"10.0.0.0/8"}}, {"Disabled", {"10.0.0.0/8", "10.1.1.1/32"}}}) {
    SCOPED_TRACE(mode);
    config::Config conf = BaseConfig();
    conf.NFTablesMode = mode;
    NullCallbacks callbacks;
    auto graph = NewCalculationGraph(callbacks, nullptr, conf, [] {});
    model::NetworkSet set;
    set.nets = std::vector<net::IPNet>{net::MustParseCIDR("10.0.0.0/8")};
    set.labels = stdx::uniquelabels::Make(Labels{{"role", "db"}});
    graph->OnUpdates({Tier(), Put(model::NetworkSetKey{.name = "big"}, set),
                      Put(Wep("db", "node-b"), Endpoint({{"role", "db"}}, "10.1.1.1/32")),
                      Put(Wep("web"), Endpoint({{"app", "web"}}, "10.0.0.1/32")),
                      Put(Pol("p"), PolicyFrom("app == 'web'", "role == 'db'"))});
    Strings got;
    for (const std::string& line : callbacks.log) {
      if (line.rfind('+', 0) == 0) {
        got.push_back(line.substr(line.find(' ') + 1));
      }
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, members);
  }
}

}  // namespace
}  // namespace nerova::tovak::calc
