// What reaches the sequencer's output through the real nodes of the assembled graph.
#include "tovak/calc/calc_graph.h"

#include "tovak/calc/calc_graph_testing.h"
#include "api/constants/constants.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/event_sequencer.h"
#include "tovak/calc/event_testing.h"
#include "tovak/calc/lookups_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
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
using ::testing::Not;
using ::testing::StartsWith;

// The real graph over the real sequencer, events recorded.
struct Harness {
  explicit Harness(std::function<void(config::Config&)> configure = {}, bool lookups = false) : conf(BaseConfig()) {
    if (configure) {
      configure(conf);
    }
    seq = std::make_unique<EventSequencer>(&conf);
    seq->SetCallback(recorder.Handler());
    graph = NewCalculationGraph(*seq, lookups ? &caches : nullptr, conf, [] {});
  }
  void Send(const std::vector<Update>& updates) { graph->OnUpdates(updates); }
  Strings Flush() {
    graph->Flush();
    seq->Flush();
    return recorder.Take();
  }

  config::Config conf;
  eventtesting::Recorder recorder;
  LookupsCache caches;
  std::unique_ptr<EventSequencer> seq;
  std::unique_ptr<CalcGraph> graph;
};

// Keeps the events of the given types, in order.
Strings Only(const Strings& events, const Strings& types) {
  Strings out;
  for (const std::string& e : events) {
    for (const std::string& t : types) {
      if (e.rfind(t + " ", 0) == 0 || e == t) {
        out.push_back(e);
      }
    }
  }
  return out;
}

// A policy's IP set goes out whole with the members of local and remote endpoints alike, then
// the policy, then the local endpoints it selects; an edit of its rules and order later
// replaces the set, the policy and the endpoint in one flush, the old set removed last. Another host's endpoint
// never yields an endpoint message.
TEST(CalcGraphFlow, PolicyChangeSendsSetsThenPolicyThenEndpoints) {
  Harness h;
  h.Send({Tier(), Put(Pol("p"), PolicyFrom("app == 'web'", "role == 'db'")),
          Put(Wep("web"), Endpoint({{"app", "web"}}, "10.0.0.1/32")),
          Put(Wep("db"), Endpoint({{"role", "db"}}, "10.0.0.2/32")),
          Put(Wep("db-remote", "node-b"), Endpoint({{"role", "db"}}, "10.0.1.2/32"))});
  h.graph->OnStatusUpdated(SyncStatus::kInSync);
  Strings first = h.Flush();
  Strings policyRoad = Only(first, {"IPSetUpdate", "ActivePolicyUpdate", "WorkloadEndpointUpdate"});
  ASSERT_EQ(policyRoad.size(), 4u) << ::testing::PrintToString(first);
  EXPECT_THAT(policyRoad[0], HasSubstr("members: \"10.0.0.2/32\" members: \"10.0.1.2/32\""));
  EXPECT_THAT(policyRoad[1], HasSubstr("ActivePolicyUpdate id { name: \"p\""));
  EXPECT_THAT(Strings(policyRoad.begin() + 2, policyRoad.end()),
              ::testing::UnorderedElementsAre(HasSubstr("workload_id: \"ns/web\""), HasSubstr("workload_id: \"ns/db\"")));
  EXPECT_THAT(first, Not(Contains(HasSubstr("ns/db-remote"))));

  model::Policy edited = PolicyFrom("app == 'web'", "role == 'cache'");
  edited.order = 20;
  h.Send({Put(Pol("p"), edited)});
  Strings edit = h.Flush();
  Strings road = Only(edit, {"IPSetUpdate", "ActivePolicyUpdate", "WorkloadEndpointUpdate", "IPSetRemove"});
  ASSERT_EQ(road.size(), 4u) << ::testing::PrintToString(edit);
  EXPECT_THAT(road[0], StartsWith("IPSetUpdate"));
  EXPECT_THAT(road[0], Not(HasSubstr("members")));
  EXPECT_THAT(road[1], StartsWith("ActivePolicyUpdate"));
  EXPECT_THAT(road[2], AllOf(StartsWith("WorkloadEndpointUpdate"), HasSubstr("ns/web")));
  EXPECT_THAT(road[3], StartsWith("IPSetRemove"));
}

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
  auto [remoteData, remoteFound] = h.caches.GetEndpoint(*IPStringToArray("10.0.1.2"));
  ASSERT_TRUE(remoteFound);
  EXPECT_FALSE(remoteData->IsLocal());
  auto [localData, localFound] = h.caches.GetEndpoint(*IPStringToArray("10.0.0.1"));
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

// With the ambient mode on, the enrolment set goes out with the first flush and an enrolled
// local endpoint is marked.
TEST(CalcGraphFlow, IstioAmbientModeMarksEnrolledEndpoints) {
  Harness h([](config::Config& c) { c.IstioAmbientMode = "Enabled"; });
  h.Send({Put(Wep("mesh"), Endpoint({{std::string(api::constants::kLabelOrchestrator), "k8s"}, {"istio.io/dataplane-mode", "ambient"}},
                                    "10.0.0.7/32"))});
  h.graph->OnStatusUpdated(SyncStatus::kInSync);
  Strings events = h.Flush();
  EXPECT_THAT(events, Contains(AllOf(HasSubstr("IPSetUpdate"), HasSubstr("all-istio-weps"))));
  EXPECT_THAT(Only(events, {"WorkloadEndpointUpdate"}), ElementsAre(HasSubstr("is_istio_ambient: true")));
}

}  // namespace
}  // namespace nerova::tovak::calc
