// The selector index over a small Kubernetes cluster: the IP sets the rule scanner makes of
// the cluster's NetworkPolicies hold exactly what kubectl says their peers select.

#include "tovak/labelindex/selector_index_k8s_testing.h"

#include "lib/backend/model/policy.h"
#include "tests/support/calc/k8s_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::labelindex {
namespace {

namespace model = backend::model;
using ipsetmember::Protocol;
using testing::AddressesOf;
using testing::ClusterIndex;
using testing::NamedPortsOf;
using tests::calc::Json;
using tests::calc::K8sFixture;
using tests::calc::KubectlOracle;

// Walks each policy's rules in both directions and compares the members the index reported with
// those derived from kubectl's answer. The parsed rules supply the set IDs, and the v1 rules at
// the same positions supply the selectors.
TEST(SelectorAndNamedPortIndexOnKubernetes, PeerAndNamedPortSetsHoldWhatKubectlSelects) {
  NEROVA_REQUIRE_KUBECTL();
  tests::LogCapture quiet;
  const K8sFixture& f = K8sFixture::Get();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto oracle, KubectlOracle::Start(f));
  NEROVA_ASSERT_OK_AND_ASSIGN(const std::set<std::string> everyPod, oracle->Pods("", ""));
  ClusterIndex cluster(f);
  int selectorSets = 0;
  int namedPortSets = 0;
  for (const Json& policy : f.networkPolicies) {
    SCOPED_TRACE(K8sFixture::NameOf(policy));
    // at() throws if the scanner never reported this policy active, so a missing policy cannot
    // pass unnoticed.
    const calc::ParsedRules& parsed = cluster.rules.policies.at(K8sFixture::PolicyKeyOf(policy).String());
    const model::Policy& v1 = f.V1Policy(policy);
    for (const char* direction : {"ingress", "egress"}) {
      const bool in = std::string_view(direction) == "ingress";
      const auto& v1Rules = in ? v1.inboundRules : v1.outboundRules;
      const auto& parsedRules = in ? parsed.inboundRules : parsed.outboundRules;
      // An absent rule list counts as empty. The assertion also guards the loop: i is valid in
      // both lists, and v1Rules is not dereferenced when null.
      ASSERT_EQ(v1Rules ? v1Rules->size() : 0u, parsedRules.size());
      for (size_t i = 0; i < parsedRules.size(); ++i) {
        SCOPED_TRACE(std::string(direction) + " rule " + std::to_string(i));
        const calc::ParsedRule& rule = parsedRules[i];
        const model::Rule& v1Rule = (*v1Rules)[i];
        NEROVA_ASSERT_OK_AND_ASSIGN(std::set<std::string> admitted,
                                    oracle->PeerPods(policy, K8sFixture::PeerOfV1Rule(policy, direction, i)));
        // The peer's side: its selector set holds the admitted pods' addresses.
        for (const std::string& id : in ? rule.srcIPSetIDs : rule.dstIPSetIDs) {
          ++selectorSets;
          // operator[] gives an empty set for an ID that received no members, which is right when
          // no pod is admitted.
          EXPECT_EQ(cluster.members[id], AddressesOf(f, admitted)) << cluster.sets.at(id).String();
        }
        // Named ports: of the peer's pods on its side, of every pod on a side without selector.
        const std::string& peerSelector = in ? v1Rule.srcSelector : v1Rule.dstSelector;
        for (bool peerSide : {true, false}) {
          // For ingress, peerSide true picks the source sets and false the destination sets. For
          // egress, true == false picks the destination for the peer, and false == false the
          // source for the other side.
          const std::vector<std::string>& ids = (peerSide == in) ? rule.srcNamedPortIPSetIDs : rule.dstNamedPortIPSetIDs;
          const bool selected = peerSide && !peerSelector.empty();
          // The expectation below uses every pod for the side that is not the peer's, which holds
          // only while that side has no selector.
          if (!peerSide && !(in ? v1Rule.dstSelector : v1Rule.srcSelector).empty()) {
            ADD_FAILURE() << "the fixture's rules select on their peer's side only";
          }
          for (const std::string& id : ids) {
            ++namedPortSets;
            const calc::IPSetData& set = cluster.sets.at(id);
            EXPECT_EQ(cluster.members[id],
                      NamedPortsOf(f, selected ? admitted : everyPod, set.NamedPort(), set.NamedPortProtocol()))
                << set.String();
            // Two empty sets would compare equal and prove nothing, so each named port must be
            // found on some pod.
            EXPECT_FALSE(cluster.members[id].empty()) << set.String();
          }
        }
      }
    }
  }
  // Keeps the test from passing because the loops met no sets. Both numbers count references from
  // rules, so a set shared by two rules counts twice.
  EXPECT_GT(selectorSets, 5);
  EXPECT_GE(namedPortSets, 3) << "http, postgres and metrics";
}

}  // namespace
}  // namespace nerova::tovak::labelindex
