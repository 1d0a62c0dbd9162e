#pragma once
// tests/support/calc/network_policy_verdicts.h: what the NetworkPolicies of the Kubernetes
// fixture allow, by Kubernetes' own rules, with every selection asked of kubectl.
//
//   NEROVA_ASSERT_OK_AND_ASSIGN(auto oracle, tests::calc::KubectlOracle::Start(f));
//   tests::calc::NetworkPolicyVerdicts rules(f, *oracle);
//   NEROVA_ASSERT_OK_AND_ASSIGN(bool in, rules.Allowed(*f.Pod("prod/db-1"), Peer::Of(*f.Pod("dev/api-1")),
//                                                      5432, 6, /*ingress=*/true));
//
// A direction of a pod no policy of that type selects allows everything; otherwise some rule of
// a selecting policy must admit the peer (pod and namespace selectors by kubectl's answers,
// ipBlocks with their excepts by address) and the port (numbers, ranges, named ports of the
// destination pod, each with its protocol, TCP when none is written). A rule with ports admits
// no protocol without ports (ICMP). The host is a peer that no pod selector admits.

#include "lib/std/errors/errors.h"
#include "tests/support/calc/k8s_fixture.h"

#include <map>
#include <set>
#include <string>

namespace nerova::tests::calc {

class NetworkPolicyVerdicts {
 public:
  /// The other end of a connection: a pod of the fixture, or an address of no pod.
  struct Peer {
    const Json* pod = nullptr;
    std::string ip;
    static Peer Of(const Json& pod);
    static Peer Address(std::string ip) { return Peer{nullptr, std::move(ip)}; }
  };

  /// f and oracle must outlive the object.
  NetworkPolicyVerdicts(const K8sFixture& f, KubectlOracle& oracle) : f_(f), oracle_(oracle) {}

  /// What the rules are read with.
  enum class Reading {
    kWhole,
    /// The ports of a protocol among which a named port stands, and ipBlocks with excepts, admit
    /// nothing: the rules as a dataplane that cannot express those enforces them.
    kWithoutNamedPortsAndExcepts,
  };

  /// Whether the rules allow traffic at local from the peer (ingress) or to it (egress), to the
  /// port over the protocol number (6, 17, 132; any other has no ports).
  Result<bool> Allowed(const Json& local, const Peer& peer, int port, int proto, bool ingress,
                       Reading reading = Reading::kWhole);

 private:
  Result<bool> Applies(const Json& policy, const Json& pod, bool ingress);
  Result<bool> PeerAdmits(const Json& policy, const Json& peer, const Peer& other, Reading reading);

  const K8sFixture& f_;
  KubectlOracle& oracle_;
  std::map<std::string, std::set<std::string>> selected_, peers_;
};

}  // namespace nerova::tests::calc
