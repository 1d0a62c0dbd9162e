// What reaches the sequencer's output, the endpoint cache and the log from another host's and
// this host's endpoints, through the real nodes of the assembled graph.
#include "tovak/calc/graph/calc_graph.h"

#include "tovak/calc/graph/calc_graph_flow_testing.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/lookups/service_lookups_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace graphtesting;  // NOLINT: the fixtures of this test
using backend::api::SyncStatus;
using tests::calc::Deletion;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Another host's endpoint is found in the endpoint cache and, with workload addresses as the
// route source, routed; this host's endpoint is known to the cache through the policy
// resolver only. The host-name filter logs this host's endpoints, the remote filter nothing.
TEST(CalcGraphFlow, RemoteEndpointReachesClusterNodesOnly) {
  tests::LogCapture logs;
  Harness h([](config::Config& c) { c.RouteSource = "WorkloadIPs"; c.WireguardEnabled = true; }, true);
  h.Send({Put(Wep("r", "node-b"), Endpoint({{"app", "web"}}, "10.0.1.2/32")),
          Put(Wep("l"), Endpoint({{"app", "web"}}, "10.0.0.1/32"))});
  h.graph->OnStatusUpdated(SyncStatus::kInSync);
  Strings events = h.Flush();
  EXPECT_THAT(events, Contains(AllOf(StartsWith("RouteUpdate"), HasSubstr("10.0.1.2/32"))));
  EXPECT_THAT(Only(events, {"WorkloadEndpointUpdate"}), ElementsAre(HasSubstr("ns/l")));
  auto [remoteData, remoteFound] = h.endpoints.GetEndpoint(*IPStringToArray("10.0.1.2"));
  ASSERT_TRUE(remoteFound);
  EXPECT_FALSE(remoteData->IsLocal());
  auto [localData, localFound] = h.endpoints.GetEndpoint(*IPStringToArray("10.0.0.1"));
  ASSERT_TRUE(localFound);
  EXPECT_TRUE(localData->IsLocal());

  int localLines = 0;
  for (const auto& line : logs.LinesAt(platform::log::Level::kInfo)) {
    if (line.message == "Local endpoint updated" || line.message == "Local endpoint deleted") {
      ++localLines;
      EXPECT_THAT(line.fields, HasSubstr("ns/l"));
    }
  }
  EXPECT_EQ(localLines, 1);
  h.Send({Deletion(Wep("l")), Deletion(Wep("r", "node-b"))});
  EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "Local endpoint deleted"));
}

}  // namespace
}  // namespace nerova::tovak::calc
