/*
 * Checks the resolver against an independent judge: kubectl says which pods each network policy
 * selects, and the expected tier text is built from that. The fixture's converted updates then run
 * through the graph, and after one flush each pod's recorded state is compared with the
 * expectation. Pods are matched by name between the two sides.
 */
#include "tovak/calc/policy_resolver.h"

#include "tests/support/calc/k8s_fixture.h"
#include "tests/support/calc/mini_graph.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tovak/calc/policy_resolver_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace policyresolvertesting;
namespace model = backend::model;
using backend::api::SyncStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tests::calc::EndpointState;
using tests::calc::MiniGraph;

// On the Kubernetes fixture, each local pod's tiers name exactly the policies whose podSelector
// kubectl says selects it, in enforcement order (ascending order, then "<name>/<namespace>/
// <kind>" byte by byte); pods of the other node get nothing.
TEST(PolicyResolver, FixtureTiersFollowKubernetesSelection) {
  NEROVA_REQUIRE_KUBECTL();
  const tests::calc::K8sFixture& f = tests::calc::K8sFixture::Get();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto oracle, tests::calc::KubectlOracle::Start(f));
  // pod -> (order, sort text, policy text) of each policy selecting it
  std::map<std::string, std::vector<std::tuple<double, std::string, std::string>>> want;
  for (const tests::calc::Json& policy : f.networkPolicies) {
    const model::PolicyKey key = tests::calc::K8sFixture::PolicyKeyOf(policy);
    const model::Policy& v1 = f.V1Policy(policy);
    NEROVA_ASSERT_OK_AND_ASSIGN(std::set<std::string> pods, oracle->SelectedPods(policy));
    for (const std::string& pod : pods) {
      // The tuple sorts by order first and by the key text on a tie. A policy without an order
      // gets 1e300, so it comes after those with ordinary orders.
      want[pod].emplace_back(v1.order.value_or(1e300), key.name + "/" + key.namespaceName + "/" + key.kind,
                             PolicyText(key));
    }
  }
  // The graph's hostname must be the fixture's local node, since it decides which pods count as
  // local.
  MiniGraph g({.hostname = f.localNode});
  g.Send(f.v1Updates);
  // The status has to come before the flush, which would otherwise send nothing.
  g.Status(SyncStatus::kInSync);
  g.Flush();
  size_t listed = 0;
  for (const tests::calc::Json& pod : f.pods) {
    const std::string name = tests::calc::K8sFixture::NameOf(pod);
    SCOPED_TRACE(name);
    const EndpointKey key = f.PodEndpoint(pod);
    if (!f.IsLocal(pod)) {
      // A remote pod must have no record at all, not merely one without tiers.
      EXPECT_FALSE(g.sequencer.Endpoints().contains(key));
      continue;
    }
    const EndpointState state = g.sequencer.Endpoint(key);
    ASSERT_TRUE(state.present);
    // Indexing adds an empty list for a pod that kubectl never named, which leads to the no-tiers
    // case below.
    auto& selecting = want[name];
    std::sort(selecting.begin(), selecting.end());
    std::string expected = "default:";
    for (const auto& [order, text, pol] : selecting) {
      expected += " " + pol;
    }
    if (selecting.empty()) {
      // No selecting policy means no tier at all, not a "default" tier with an empty list.
      EXPECT_THAT(state.tiers, IsEmpty());
    } else {
      EXPECT_THAT(state.tiers, ElementsAre(expected));
    }
    listed += selecting.size();
  }
  // Counts pairs of local pod and policy, so the test cannot pass on a fixture where hardly
  // anything is selected.
  EXPECT_GT(listed, 6u) << "the fixture exercises the policies";
  EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
}

}  // namespace
}  // namespace nerova::tovak::calc
