#include "tovak/calc/active_rules_calculator.h"

#include "tests/support/calc/graph.h"
#include "tests/support/calc/k8s_fixture.h"
#include "tests/support/results.h"
#include "tovak/calc/active_rules_calculator_testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using backend::api::SyncStatus;
using tests::calc::ArcGraph;
using Strings = std::vector<std::string>;
using testing::AllowAll;

// On the Kubernetes fixture, the policies each local pod matches are those whose podSelector
// kubectl says selects it in the policy's namespace; pods of the other node match nothing.
TEST(ActiveRulesCalculator, FixturePoliciesMatchKubernetesSelection) {
  NEROVA_REQUIRE_KUBECTL();
  const tests::calc::K8sFixture& f = tests::calc::K8sFixture::Get();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto oracle, tests::calc::KubectlOracle::Start(f));
  std::map<std::string, Strings> want;  // pod -> policies, as the listeners print them
  for (const tests::calc::Json& policy : f.networkPolicies) {
    NEROVA_ASSERT_OK_AND_ASSIGN(std::set<std::string> pods, oracle->SelectedPods(policy));
    for (const std::string& pod : pods) {
      want[pod].push_back(tests::calc::PolicyText(tests::calc::K8sFixture::PolicyKeyOf(policy)));
    }
  }
  ArcGraph g(f.localNode);
  g.Send(f.v1Updates);
  g.Status(SyncStatus::kInSync);
  size_t matches = 0;
  for (const tests::calc::Json& pod : f.pods) {
    const std::string name = tests::calc::K8sFixture::NameOf(pod);
    SCOPED_TRACE(name);
    Strings expected = f.IsLocal(pod) ? want[name] : Strings{};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(g.first.PoliciesOf(f.PodEndpoint(pod)), expected);
    matches += expected.size();
  }
  EXPECT_EQ(g.first.Matches().size(), matches);
  EXPECT_GT(matches, 6u) << "the fixture exercises the policies";
  // Every local pod's profiles are active, with their rules.
  EXPECT_TRUE(g.arc.ProfileActive("kns.prod"));
  EXPECT_TRUE(g.arc.ProfileActive("ksa.dev.api"));
  EXPECT_FALSE(g.arc.ProfileActive("ksa.prod.api")) << "only a pod of the other node names it";
  EXPECT_EQ(*g.scanner.Profiles().at("kns.dev"), AllowAll());
}

}  // namespace
}  // namespace nerova::tovak::calc
