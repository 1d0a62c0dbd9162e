/*
 * Records what the rule scanner and the index report, feeds them the fixture, and works out the
 * expected members from the pods' JSON. Reported members are stored as their protobuf text, and
 * AddressesOf and NamedPortsOf build strings of the same form, so a test can compare the sets
 * directly.
 */
#include "tovak/labelindex/selector_index_k8s_testing.h"

#include "lib/std/ascii/ascii.h"
#include "tests/support/calc/k8s_fixture.h"
#include "tovak/dispatcher/dispatcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nerova::tovak::labelindex::testing {

using ipsetmember::Protocol;
using tests::calc::Json;
using tests::calc::K8sFixture;

void ParsedRulesRecorder::OnPolicyActive(const backend::model::PolicyKey& key, const calc::ParsedRules& rules) {
  // A policy reported active again replaces its earlier rules.
  policies.insert_or_assign(key.String(), rules);
}

void ParsedRulesRecorder::OnPolicyInactive(const backend::model::PolicyKey& key) { policies.erase(key.String()); }

void ClusterIndex::MemberAdded(const std::string& id, const ipsetmember::IPSetMember& m) {
  // insert yields false for a member already present, so a repeated report fails the test.
  EXPECT_TRUE(members[id].insert(m.ToProtobufFormat()).second) << id << " " << m.ToProtobufFormat();
}

void ClusterIndex::MemberRemoved(const std::string& id, const ipsetmember::IPSetMember& m) {
  EXPECT_EQ(members[id].erase(m.ToProtobufFormat()), 1u) << id << " " << m.ToProtobufFormat();
}

bool ClusterIndex::KeepSet(const calc::IPSetData& set) {
  // On false the scanner callback skips the index as well, so a service's set appears neither in
  // sets nor in members.
  if (!set.Service().empty()) return false;
  sets.insert_or_assign(set.UniqueID(), set);
  return true;
}

void ClusterIndex::ForgetSet(const calc::IPSetData& set) { sets.erase(set.UniqueID()); }

void FeedCluster(const K8sFixture& f, dispatcher::Dispatcher& root, calc::RuleScanner& scanner) {
  // The endpoints go in before the policies, so each set finds its members through the scan in
  // UpdateIPSet.
  root.OnUpdates(f.v1Updates);
  for (const Json& policy : f.networkPolicies) {
    scanner.OnPolicyActive(K8sFixture::PolicyKeyOf(policy), f.V1Policy(policy));
  }
}

namespace {

// Takes the first address only. at() throws for a pod that has none, rather than giving an empty
// address.
std::string PodIP(const Json& pod) { return pod.at("status").at("podIPs").at(0).at("ip").get<std::string>(); }

}  // namespace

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
        // A port without a name reads as empty and so does not match a named port.
        if (p.value("name", "") != port) continue;
        const std::string proto = stdx::ascii::ToLower(p.value("protocol", "TCP"));
        if (protocol != Protocol::kAny && proto != ipsetmember::String(protocol)) continue;
        // As out is a set, two containers of a pod with the same port and protocol yield one
        // member.
        out.insert(PodIP(pod) + "," + proto + ":" + std::to_string(p.at("containerPort").get<int>()));
      }
    }
  }
  return out;
}

}  // namespace nerova::tovak::labelindex::testing
