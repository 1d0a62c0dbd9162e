#pragma once
// tests/support/calc/k8s_fixture.h: a small Kubernetes cluster, as Kubernetes objects and as
// the datastore pairs the policy agent receives for it, with an oracle of its selections that
// owes nothing to the system's selector code.
//
//   K8sFixture          three namespaces, their service accounts, nine pods on this node
//                       ("node-a") and another, eight NetworkPolicies (pod and namespace
//                       selectors with matchExpressions, empty selectors, an ipBlock with
//                       except, numeric, ranged and named ports), and their v1 pairs: workload
//                       endpoints, namespace and service-account profiles (labels, rules, the
//                       v3 profile), the default tier and the converted policies
//   KubectlOracle       the test Kubernetes API server loaded with the objects over HTTP, and
//                       kubectl asked for each selection (get pods -l, get namespaces -l),
//                       combined by the NetworkPolicy rules
//
//   const tests::calc::K8sFixture& f = tests::calc::K8sFixture::Get();
//   graph.Send(f.v1Updates);
//   NEROVA_REQUIRE_KUBECTL();                    // tests/support/k8s_apiserver/kubectl.h
//   NEROVA_ASSERT_OK_AND_ASSIGN(auto oracle, tests::calc::KubectlOracle::Start(f));
//   NEROVA_ASSERT_OK_AND_ASSIGN(std::set<std::string> pods, oracle->SelectedPods(f.networkPolicies[1]));
//   // {"prod/web-1", "prod/web-2"}
//
// Pods are named "<namespace>/<name>" throughout. The objects live in testdata/k8s_objects.json
// and the pairs in testdata/v1_pairs.json (stored path and value, as a datastore holds them),
// written by the conversion rules of pods, namespaces, service accounts and network policies.
// Each NetworkPolicy has at most one rule per direction, and its v1 rules of a direction are
// protocol-major with the rule's peers side by side (PeerOfV1Rule).

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/std/errors/errors.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tovak/calc/pipeline/endpoint_key.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests::calc {

using Json = k8s_apiserver::Json;

struct K8sFixture {
  /// The node the agent under test runs on.
  std::string localNode;
  std::vector<Json> namespaces;
  std::vector<Json> serviceAccounts;
  std::vector<Json> pods;
  std::vector<Json> networkPolicies;
  /// The v1 pairs in file order, each as an update carrying its value.
  std::vector<backend::api::Update> v1Updates;

  /// The fixture, loaded once; a file that does not load is a broken tree (Panic).
  static const K8sFixture& Get();

  /// "<namespace>/<name>" of an object.
  static std::string NameOf(const Json& object);
  /// The pod of that name, or null.
  const Json* Pod(std::string_view nsName) const;
  /// The workload endpoint key of a pod.
  tovak::calc::EndpointKey PodEndpoint(const Json& pod) const;
  /// Whether the pod runs on localNode.
  bool IsLocal(const Json& pod) const;
  /// The v1 key of a NetworkPolicy.
  static backend::model::PolicyKey PolicyKeyOf(const Json& policy);
  /// The pod's effective labels as the agent sees them: the v1 endpoint's own labels, then
  /// those of its profiles in order (the first value of a name wins).
  std::map<std::string, std::string> EffectiveLabels(const Json& pod) const;
  /// The v1 policy value of a NetworkPolicy.
  const backend::model::Policy& V1Policy(const Json& policy) const;
  /// The Kubernetes peer (an element of the rule's "from" or "to") that v1 rule index of
  /// direction ("ingress" or "egress") came from; nullopt for a rule without peers.
  static std::optional<Json> PeerOfV1Rule(const Json& policy, std::string_view direction, size_t index);
};

class KubectlOracle {
 public:
  /// A server on loopback holding the fixture's namespaces, service accounts, pods and
  /// policies, and a kubeconfig of its own for kubectl.
  static Result<std::unique_ptr<KubectlOracle>> Start(const K8sFixture& fixture);
  ~KubectlOracle();

  /// The pods kubectl lists in ns (every namespace when empty) for the label selector text.
  Result<std::set<std::string>> Pods(std::string_view ns, std::string_view labelSelector);
  /// The namespaces kubectl lists for the label selector text.
  Result<std::set<std::string>> Namespaces(std::string_view labelSelector);

  /// The pods a NetworkPolicy applies to: those of its namespace its podSelector selects.
  Result<std::set<std::string>> SelectedPods(const Json& policy);
  /// The pods one peer of a policy's rule admits: with a namespaceSelector, the pods of the
  /// namespaces it selects that the podSelector (if any) selects; with only a podSelector, the
  /// selected pods of the policy's namespace; an ipBlock selects no pod (nullopt peer: every
  /// pod, as a rule without peers admits everything).
  Result<std::set<std::string>> PeerPods(const Json& policy, const std::optional<Json>& peer);

  /// A LabelSelector object in the -l syntax: "k=v", "k in (a,b)", "k notin (a,b)", "k",
  /// "!k", joined by ","; "" for an empty or absent selector.
  static std::string LabelSelectorText(const Json& selector);

 private:
  KubectlOracle() = default;
  Result<std::set<std::string>> Get(const std::vector<std::string>& args);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nerova::tests::calc
