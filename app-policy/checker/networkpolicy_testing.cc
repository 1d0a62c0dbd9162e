/*
 * Answers what the fixture's NetworkPolicy rules allow by passing each question to a verdict
 * calculator backed by a kubectl oracle. Start() brings up the oracle, builds the calculator on it
 * and lists the pods; Allowed() then finds the pods again by name.
 */
#include "app-policy/checker/networkpolicy_testing.h"

#include "tests/support/calc/k8s_fixture.h"
#include "tests/support/calc/network_policy_verdicts.h"

#include <nlohmann/json.hpp>

namespace nerova::app_policy::checker::testing {
namespace {

using tests::calc::Json;
using tests::calc::K8sFixture;
using tests::calc::NetworkPolicyVerdicts;

std::string PodIP(const Json& pod) { return pod["status"]["podIP"].get<std::string>(); }

}  // namespace

// The calculator is declared after the oracle it is built on, so it is destroyed first.
struct NetworkPolicyRules::State {
  std::unique_ptr<tests::calc::KubectlOracle> oracle;
  std::unique_ptr<NetworkPolicyVerdicts> expect;
  std::vector<FixturePod> pods;
};

Result<std::unique_ptr<NetworkPolicyRules>> NetworkPolicyRules::Start() {
  const K8sFixture& f = K8sFixture::Get();
  NEROVA_TRY(auto oracle, tests::calc::KubectlOracle::Start(f));
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<NetworkPolicyRules> rules(new NetworkPolicyRules());
  rules->state_ = std::make_unique<State>();
  rules->state_->oracle = std::move(oracle);
  rules->state_->expect = std::make_unique<NetworkPolicyVerdicts>(f, *rules->state_->oracle);
  for (const Json& pod : f.pods) {
    rules->state_->pods.push_back({K8sFixture::NameOf(pod), PodIP(pod), f.IsLocal(pod)});
  }
  return rules;
}

// Defined here because unique_ptr needs the complete State to delete it.
NetworkPolicyRules::~NetworkPolicyRules() = default;

const std::vector<FixturePod>& NetworkPolicyRules::Pods() const { return state_->pods; }

Result<bool> NetworkPolicyRules::Allowed(const FixturePod& local, const FixturePod& peer, int port, int proto,
                                         bool ingress) {
  const K8sFixture& f = K8sFixture::Get();
  // Both names must come from Pods(), since the lookups are dereferenced unchecked.
  return state_->expect->Allowed(*f.Pod(local.name), NetworkPolicyVerdicts::Peer::Of(*f.Pod(peer.name)), port, proto,
                                 ingress);
}

}  // namespace nerova::app_policy::checker::testing
