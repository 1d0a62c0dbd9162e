#pragma once
// tovak/labelindex/selector_index_k8s_testing.h: the selector index over the small Kubernetes
// cluster of tests/support/calc, with the IP sets the rule scanner makes of its policies. The
// index's side is in selector_index_k8s_cluster.cc, the cluster's objects in
// selector_index_k8s_testing.cc.
//
//   ClusterIndex cluster(K8sFixture::Get());
//   cluster.rules.policies.at(key.String()).inboundRules[0].srcIPSetIDs   the rule's sets
//   cluster.members[setID]                                                 what the set received
//   AddressesOf(f, pods), NamedPortsOf(f, pods, "http", Protocol::kTCP)    what it should hold

#include "lib/backend/model/policy_key.h"
#include "tovak/calc/pipeline/policy_callbacks.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace nerova::tests::calc {
struct K8sFixture;
}  // namespace nerova::tests::calc

namespace nerova::tovak::dispatcher {
class Dispatcher;
}  // namespace nerova::tovak::dispatcher

namespace nerova::tovak::labelindex::testing {

// Keeps the parsed rules of each policy.
class ParsedRulesRecorder final : public calc::RulesUpdateCallbacks {
 public:
  void OnPolicyActive(const backend::model::PolicyKey& key, const calc::ParsedRules& rules) override;
  void OnPolicyInactive(const backend::model::PolicyKey& key) override;
  void OnProfileActive(const backend::model::ProfileRulesKey&, const calc::ParsedRules&) override {}
  void OnProfileInactive(const backend::model::ProfileRulesKey&) override {}

  std::map<std::string, calc::ParsedRules> policies;
};

// The index fed the cluster's datastore pairs, its IP sets made by the rule scanner from every
// policy, and the members each set received.
struct ClusterIndex {
  ParsedRulesRecorder rules;
  std::map<std::string, calc::IPSetData> sets;
  std::map<std::string, std::set<std::string>> members;

  explicit ClusterIndex(const tests::calc::K8sFixture& f);
  ~ClusterIndex();

 private:
  struct Parts;  // the index, the dispatcher that feeds it and the rule scanner
  // What the index's and the scanner's callbacks record; a member reported twice, or removed
  // unreported, fails the test. KeepSet is false for the sets of services, which the index
  // does not hold.
  void MemberAdded(const std::string& id, const ipsetmember::IPSetMember& m);
  void MemberRemoved(const std::string& id, const ipsetmember::IPSetMember& m);
  bool KeepSet(const calc::IPSetData& set);
  void ForgetSet(const calc::IPSetData& set);

  std::unique_ptr<Parts> parts_;
};

// Sends the fixture's datastore pairs to root, then makes every NetworkPolicy of it active on
// the scanner.
void FeedCluster(const tests::calc::K8sFixture& f, dispatcher::Dispatcher& root, calc::RuleScanner& scanner);

// The address members of the pods.
std::set<std::string> AddressesOf(const tests::calc::K8sFixture& f, const std::set<std::string>& pods);

// "address,protocol:port" of each of the pods' container ports named port whose protocol the
// set takes.
std::set<std::string> NamedPortsOf(const tests::calc::K8sFixture& f, const std::set<std::string>& pods,
                                   const std::string& port, ipsetmember::Protocol protocol);

}  // namespace nerova::tovak::labelindex::testing
