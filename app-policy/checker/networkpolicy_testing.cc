#include "app-policy/checker/networkpolicy_testing.h"

#include "lib/std/inet/inet.h"
#include "tests/support/calc/k8s_fixture.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>

namespace nerova::app_policy::checker::testing {
namespace {

using tests::calc::Json;
using tests::calc::K8sFixture;

constexpr int kTCP = 6;
constexpr int kUDP = 17;

std::string PodIP(const Json& pod) { return pod["status"]["podIP"].get<std::string>(); }

/// The pod's port number of a name and protocol, or nothing.
std::optional<int> NamedPort(const Json& pod, const std::string& name, int proto) {
  for (const Json& c : pod["spec"]["containers"]) {
    if (!c.contains("ports") || c["ports"].is_null())
      continue;
    for (const Json& p : c["ports"]) {
      std::string protocol = p.value("protocol", "TCP");
      if (p.value("name", "") == name && (protocol == "UDP" ? kUDP : kTCP) == proto) {
        return p["containerPort"].get<int>();
      }
    }
  }
  return std::nullopt;
}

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

/// Whether a rule's ports admit the port and protocol at the destination pod.
bool PortsAdmit(const Json& rule, const Json& destination, int port, int proto) {
  if (!rule.contains("ports") || rule["ports"].empty())
    return true;
  for (const Json& p : rule["ports"]) {
    int protocol = p.value("protocol", "TCP") == "UDP" ? kUDP : kTCP;
    if (protocol != proto)
      continue;
    if (!p.contains("port"))
      return true;
    if (p["port"].is_string()) {
      if (NamedPort(destination, p["port"].get<std::string>(), proto) == port)
        return true;
      continue;
    }
    int first = p["port"].get<int>();
    int last = p.value("endPort", first);
    if (first <= port && port <= last)
      return true;
  }
  return false;
}

class Expectations {
 public:
  Expectations(const K8sFixture& f, tests::calc::KubectlOracle& oracle) : f_(f), oracle_(oracle) {}

  /// Whether the Kubernetes rules allow traffic from src to dst in one direction at local.
  Result<bool> Allowed(const Json& local, const Json& peer, int port, int proto, bool ingress) {
    const Json& destination = ingress ? local : peer;
    bool selected = false;
    for (const Json& policy : f_.networkPolicies) {
      NEROVA_TRY(bool applies, Applies(policy, local, ingress));
      if (!applies)
        continue;
      selected = true;
      const char* field = ingress ? "ingress" : "egress";
      if (!policy["spec"].contains(field))
        continue;
      for (const Json& rule : policy["spec"][field]) {
        if (!PortsAdmit(rule, destination, port, proto))
          continue;
        const char* peers = ingress ? "from" : "to";
        if (!rule.contains(peers) || rule[peers].empty())
          return true;
        for (const Json& p : rule[peers]) {
          NEROVA_TRY(bool admits, PeerAdmits(policy, p, peer));
          if (admits)
            return true;
        }
      }
    }
    return !selected;
  }

 private:
  Result<bool> Applies(const Json& policy, const Json& pod, bool ingress) {
    std::set<std::string> types;
    if (policy["spec"].contains("policyTypes")) {
      for (const Json& t : policy["spec"]["policyTypes"])
        types.insert(t.get<std::string>());
    } else {
      types.insert("Ingress");
      if (policy["spec"].contains("egress"))
        types.insert("Egress");
    }
    if (!types.contains(ingress ? "Ingress" : "Egress"))
      return false;
    std::string key = K8sFixture::NameOf(policy);
    if (!selected_.contains(key)) {
      NEROVA_TRY(auto pods, oracle_.SelectedPods(policy));
      selected_[key] = pods;
    }
    return selected_[key].contains(K8sFixture::NameOf(pod));
  }

  Result<bool> PeerAdmits(const Json& policy, const Json& peer, const Json& pod) {
    if (peer.contains("ipBlock")) {
      const Json& block = peer["ipBlock"];
      if (!InCIDR(PodIP(pod), block["cidr"].get<std::string>()))
        return false;
      for (const Json& except : block.value("except", Json::array())) {
        if (InCIDR(PodIP(pod), except.get<std::string>()))
          return false;
      }
      return true;
    }
    std::string key = K8sFixture::NameOf(policy) + " " + peer.dump();
    if (!peers_.contains(key)) {
      NEROVA_TRY(auto pods, oracle_.PeerPods(policy, peer));
      peers_[key] = pods;
    }
    return peers_[key].contains(K8sFixture::NameOf(pod));
  }

  const K8sFixture& f_;
  tests::calc::KubectlOracle& oracle_;
  std::map<std::string, std::set<std::string>> selected_, peers_;
};

}  // namespace

struct NetworkPolicyRules::State {
  std::unique_ptr<tests::calc::KubectlOracle> oracle;
  std::unique_ptr<Expectations> expect;
  std::vector<FixturePod> pods;
};

Result<std::unique_ptr<NetworkPolicyRules>> NetworkPolicyRules::Start() {
  const K8sFixture& f = K8sFixture::Get();
  NEROVA_TRY(auto oracle, tests::calc::KubectlOracle::Start(f));
  std::unique_ptr<NetworkPolicyRules> rules(new NetworkPolicyRules());
  rules->state_ = std::make_unique<State>();
  rules->state_->oracle = std::move(oracle);
  rules->state_->expect = std::make_unique<Expectations>(f, *rules->state_->oracle);
  for (const Json& pod : f.pods) {
    rules->state_->pods.push_back({K8sFixture::NameOf(pod), PodIP(pod), f.IsLocal(pod)});
  }
  return rules;
}

NetworkPolicyRules::~NetworkPolicyRules() = default;

const std::vector<FixturePod>& NetworkPolicyRules::Pods() const { return state_->pods; }

Result<bool> NetworkPolicyRules::Allowed(const FixturePod& local, const FixturePod& peer, int port, int proto,
                                         bool ingress) {
  const K8sFixture& f = K8sFixture::Get();
  return state_->expect->Allowed(*f.Pod(local.name), *f.Pod(peer.name), port, proto, ingress);
}

}  // namespace nerova::app_policy::checker::testing
