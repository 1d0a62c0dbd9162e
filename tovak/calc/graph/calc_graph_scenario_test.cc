// Whole-graph scenarios: updates and statuses in through the validation filter, every message
// of every output queue applied to a dataplane model, the real driver on a fake clock.
#include "tests/support/calc/dataplane_model.h"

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
using scenariotesting::ExpectIdenticalOutputs;
using scenariotesting::Find;
using scenariotesting::InSync;
using scenariotesting::Pool;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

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

}  // namespace
}  // namespace nerova::tovak::calc
