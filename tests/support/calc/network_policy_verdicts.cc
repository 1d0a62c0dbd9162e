/*
 * Works out whether NetworkPolicies allow a connection, as a reference to compare with other
 * results. Allowed goes through the policies that select the local pod in the given direction, and
 * the first rule admitting both port and peer settles the answer. Applies and PeerAdmits ask the
 * oracle which pods a selector matches and keep the answers, so each question is put once per
 * object.
 */
#include "tests/support/calc/network_policy_verdicts.h"

#include "lib/std/inet/inet.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace nerova::tests::calc {
namespace {

constexpr int kTCP = 6;
constexpr int kUDP = 17;
constexpr int kSCTP = 132;

// Any name other than UDP and SCTP counts as TCP.
int ProtocolNumber(const std::string& name) {
  if (name == "UDP")
    return kUDP;
  if (name == "SCTP")
    return kSCTP;
  return kTCP;
}

/// The pod's port number of a name and protocol, or nothing.
std::optional<int> NamedPort(const Json* pod, const std::string& name, int proto) {
  if (pod == nullptr) {
    return std::nullopt;
  }
  for (const Json& c : (*pod)["spec"]["containers"]) {
    if (!c.contains("ports") || c["ports"].is_null())
      continue;
    for (const Json& p : c["ports"]) {
      if (p.value("name", "") == name && ProtocolNumber(p.value("protocol", "TCP")) == proto) {
        return p["containerPort"].get<int>();
      }
    }
  }
  return std::nullopt;
}

// Compares the leading bits, highest first, from byte 12 on, where an IPv4 address sits in its
// 16-byte form. For a /20 the last step is i = 19: byte 14, bit 4. A length of 0 matches every
// address. Both texts must parse, as the results are used unchecked.
bool InCIDR(const std::string& ip, const std::string& cidr) {
  auto a = stdx::inet::ParseAddress(ip);
  auto n = stdx::inet::ParsePrefix(cidr, stdx::inet::LeadingZeros::kAllowed);
  for (int i = 0; i < n->length; ++i) {
    int byte = 12 + i / 8, bit = 7 - i % 8;
    if (((a->bytes[byte] >> bit) & 1) != ((n->address.bytes[byte] >> bit) & 1))
      return false;
  }
  return true;
}

/// Whether a rule's ports admit the port and protocol at the destination pod. Without named
/// ports, the ports of a protocol among which a named one stands admit nothing (a dataplane
/// leaves out the rule of that protocol whole).
bool PortsAdmit(const Json& rule, const Json* destination, int port, int proto, bool namedPorts) {
  if (!rule.contains("ports") || rule["ports"].empty())
    return true;
  // With TCP 80 and TCP "web" in one rule, TCP 80 is refused as well, while a UDP 53 entry beside
  // them still counts.
  if (!namedPorts) {
    for (const Json& p : rule["ports"]) {
      if (ProtocolNumber(p.value("protocol", "TCP")) == proto && p.contains("port") && p["port"].is_string()) {
        return false;
      }
    }
  }
  for (const Json& p : rule["ports"]) {
    if (ProtocolNumber(p.value("protocol", "TCP")) != proto)
      continue;
    if (!p.contains("port"))
      return true;
    if (p["port"].is_string()) {
      // An unresolved name gives an empty optional, which equals no port number, so the entry
      // admits nothing.
      if (NamedPort(destination, p["port"].get<std::string>(), proto) == port)
        return true;
      continue;
    }
    int first = p["port"].get<int>();
    // Without endPort the range is the single port; 8000 with endPort 8080 admits both ends.
    int last = p.value("endPort", first);
    if (first <= port && port <= last)
      return true;
  }
  return false;
}

}  // namespace

NetworkPolicyVerdicts::Peer NetworkPolicyVerdicts::Peer::Of(const Json& pod) {
  return Peer{&pod, pod["status"]["podIP"].get<std::string>()};
}

Result<bool> NetworkPolicyVerdicts::Allowed(const Json& local, const Peer& peer, int port, int proto, bool ingress,
                                            Reading reading) {
  // Ports belong to the receiving end, so named ports are looked up on the local pod for ingress
  // and on the peer for egress, where the pod may be null.
  const Json* destination = ingress ? &local : peer.pod;
  bool selected = false;
  for (const Json& policy : f_.networkPolicies) {
    NEROVA_TRY(bool applies, Applies(policy, local, ingress));
    if (!applies)
      continue;
    // Set before the rules are read, so a selecting policy with no rules still isolates the pod.
    selected = true;
    const char* field = ingress ? "ingress" : "egress";
    if (!policy["spec"].contains(field))
      continue;
    for (const Json& rule : policy["spec"][field]) {
      if (!PortsAdmit(rule, destination, port, proto, reading == Reading::kWhole))
        continue;
      const char* peers = ingress ? "from" : "to";
      if (!rule.contains(peers) || rule[peers].empty())
        return true;
      for (const Json& p : rule[peers]) {
        NEROVA_TRY(bool admits, PeerAdmits(policy, p, peer, reading));
        if (admits)
          return true;
      }
    }
  }
  // Reached when no rule admitted the traffic: allowed only if no policy selected the pod in this
  // direction.
  return !selected;
}

Result<bool> NetworkPolicyVerdicts::Applies(const Json& policy, const Json& pod, bool ingress) {
  std::set<std::string> types;
  if (policy["spec"].contains("policyTypes")) {
    for (const Json& t : policy["spec"]["policyTypes"])
      types.insert(t.get<std::string>());
  } else {
    // Without policyTypes a policy covers ingress, and egress only if it has that field, even when
    // the field holds an empty list.
    types.insert("Ingress");
    if (policy["spec"].contains("egress"))
      types.insert("Egress");
  }
  if (!types.contains(ingress ? "Ingress" : "Egress"))
    return false;
  std::string key = K8sFixture::NameOf(policy);
  // Selections are kept by policy name, so the fixture's pods and policies must not change during
  // this object's life.
  if (!selected_.contains(key)) {
    NEROVA_TRY(auto pods, oracle_.SelectedPods(policy));
    selected_[key] = pods;
  }
  return selected_[key].contains(K8sFixture::NameOf(pod));
}

Result<bool> NetworkPolicyVerdicts::PeerAdmits(const Json& policy, const Json& peer, const Peer& other,
                                               Reading reading) {
  if (peer.contains("ipBlock")) {
    const Json& block = peer["ipBlock"];
    if (reading != Reading::kWhole && !block.value("except", Json::array()).empty())
      return false;
    if (!InCIDR(other.ip, block["cidr"].get<std::string>()))
      return false;
    for (const Json& except : block.value("except", Json::array())) {
      if (InCIDR(other.ip, except.get<std::string>()))
        return false;
    }
    return true;
  }
  if (other.pod == nullptr) {
    return false;  // pod and namespace selectors admit pods only
  }
  // The policy's name is part of the key because a pod selector without a namespace selector means
  // the policy's own namespace, so equal peer texts can match different pods.
  std::string key = K8sFixture::NameOf(policy) + " " + peer.dump();
  if (!peers_.contains(key)) {
    NEROVA_TRY(auto pods, oracle_.PeerPods(policy, peer));
    peers_[key] = pods;
  }
  return peers_[key].contains(K8sFixture::NameOf(*other.pod));
}

}  // namespace nerova::tests::calc
