// What reaches the sequencer's output through the real nodes of the assembled graph.
#include "tovak/calc/graph/calc_graph.h"

#include "tovak/calc/graph/calc_graph_flow_testing.h"
#include "api/constants/constants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace graphtesting;  // NOLINT: the fixtures of this test
using backend::api::SyncStatus;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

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
