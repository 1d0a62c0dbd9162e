// The selector index over a small Kubernetes cluster: the IP sets the rule scanner makes of
// the cluster's NetworkPolicies hold exactly what kubectl says their peers select.

#include "tovak/labelindex/selector_index.h"

#include "lib/backend/model/policy.h"
#include "lib/std/ascii/ascii.h"
#include "tests/support/calc/k8s_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/dispatcher/dispatcher.h"
#include "tovak/ip/addr.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nerova::tovak::labelindex {
namespace {

namespace model = backend::model;
using tests::calc::Json;
using tests::calc::K8sFixture;
using tests::calc::KubectlOracle;

// Keeps the parsed rules of each policy.
class ParsedRulesRecorder final : public calc::RulesUpdateCallbacks {
 public:
  void OnPolicyActive(const model::PolicyKey& key, const calc::ParsedRules& rules) override {
    policies.insert_or_assign(key.String(), rules);
  }
  void OnPolicyInactive(const model::PolicyKey& key) override { policies.erase(key.String()); }
  void OnProfileActive(const model::ProfileRulesKey&, const calc::ParsedRules&) override {}
  void OnProfileInactive(const model::ProfileRulesKey&) override {}

  std::map<std::string, calc::ParsedRules> policies;
};

// The index fed the cluster's datastore pairs, its IP sets made by the rule scanner from every
// policy, and the members each set received.
struct ClusterIndex {
  SelectorAndNamedPortIndex index{{.suppressOverlaps = true}};
  dispatcher::Dispatcher root;
  calc::RuleScanner scanner;
  ParsedRulesRecorder rules;
  std::map<std::string, calc::IPSetData> sets;
  std::map<std::string, std::set<std::string>> members;

  explicit ClusterIndex(const K8sFixture& f) {
    index.RegisterWith(root);
    index.OnMemberAdded = [this](const std::string& id, const IPSetMember& m) {
      EXPECT_TRUE(members[id].insert(m.ToProtobufFormat()).second) << id << " " << m.ToProtobufFormat();
    };
    index.OnMemberRemoved = [this](const std::string& id, const IPSetMember& m) {
      EXPECT_EQ(members[id].erase(m.ToProtobufFormat()), 1u) << id << " " << m.ToProtobufFormat();
    };
    scanner.SetIPSetCallbacks(
        [this](const calc::IPSetData& set) {
          if (!set.Service().empty()) return;
          sets.insert_or_assign(set.UniqueID(), set);
          index.UpdateIPSet(set.UniqueID(), set.Selector(), set.NamedPortProtocol(), set.NamedPort());
        },
        [this](const calc::IPSetData& set) {
          sets.erase(set.UniqueID());
          index.DeleteIPSet(set.UniqueID());
        });
    scanner.SetRulesUpdateCallbacks(&rules);
    root.OnUpdates(f.v1Updates);
    for (const Json& policy : f.networkPolicies) {
      scanner.OnPolicyActive(K8sFixture::PolicyKeyOf(policy), f.V1Policy(policy));
    }
  }
};

std::string PodIP(const Json& pod) { return pod.at("status").at("podIPs").at(0).at("ip").get<std::string>(); }

// The address members of the pods.
std::set<std::string> AddressesOf(const K8sFixture& f, const std::set<std::string>& pods) {
  std::set<std::string> out;
  for (const std::string& name : pods) out.insert(PodIP(*f.Pod(name)) + "/32");
  return out;
}

// "address,protocol:port" of each of the pods' container ports named port whose protocol the
// set takes.
std::set<std::string> NamedPortsOf(const K8sFixture& f, const std::set<std::string>& pods, const std::string& port,
                                   Protocol protocol) {
  std::set<std::string> out;
  for (const std::string& name : pods) {
    const Json& pod = *f.Pod(name);
    for (const Json& container : pod.at("spec").at("containers")) {
      if (!container.contains("ports")) continue;
      for (const Json& p : container.at("ports")) {
        if (p.value("name", "") != port) continue;
        const std::string proto = stdx::ascii::ToLower(p.value("protocol", "TCP"));
        if (protocol != Protocol::kAny && proto != ipsetmember::String(protocol)) continue;
        out.insert(PodIP(pod) + "," + proto + ":" + std::to_string(p.at("containerPort").get<int>()));
      }
    }
  }
  return out;
}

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
    const calc::ParsedRules& parsed = cluster.rules.policies.at(K8sFixture::PolicyKeyOf(policy).String());
    const model::Policy& v1 = f.V1Policy(policy);
    for (const char* direction : {"ingress", "egress"}) {
      const bool in = std::string_view(direction) == "ingress";
      const auto& v1Rules = in ? v1.inboundRules : v1.outboundRules;
      const auto& parsedRules = in ? parsed.inboundRules : parsed.outboundRules;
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
          EXPECT_EQ(cluster.members[id], AddressesOf(f, admitted)) << cluster.sets.at(id).String();
        }
        // Named ports: of the peer's pods on its side, of every pod on a side without selector.
        const std::string& peerSelector = in ? v1Rule.srcSelector : v1Rule.dstSelector;
        for (bool peerSide : {true, false}) {
          const std::vector<std::string>& ids = (peerSide == in) ? rule.srcNamedPortIPSetIDs : rule.dstNamedPortIPSetIDs;
          const bool selected = peerSide && !peerSelector.empty();
          if (!peerSide && !(in ? v1Rule.dstSelector : v1Rule.srcSelector).empty()) {
            ADD_FAILURE() << "the fixture's rules select on their peer's side only";
          }
          for (const std::string& id : ids) {
            ++namedPortSets;
            const calc::IPSetData& set = cluster.sets.at(id);
            EXPECT_EQ(cluster.members[id],
                      NamedPortsOf(f, selected ? admitted : everyPod, set.NamedPort(), set.NamedPortProtocol()))
                << set.String();
            EXPECT_FALSE(cluster.members[id].empty()) << set.String();
          }
        }
      }
    }
  }
  EXPECT_GT(selectorSets, 5);
  EXPECT_GE(namedPortSets, 3) << "http, postgres and metrics";
}

}  // namespace
}  // namespace nerova::tovak::labelindex
