// The checker over the store the calculation graph fills for a Kubernetes cluster: every pod
// pair, port and protocol is allowed at each local end exactly where the NetworkPolicy rules
// allow it, with the selections taken from kubectl.

#include "app-policy/checker/checker.h"
#include "app-policy/checker/checker_testing.h"
#include "app-policy/policystore/manager.h"
#include "lib/std/inet/inet.h"
#include "tests/support/calc/dataplane_model.h"
#include "tests/support/calc/k8s_fixture.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/results.h"
#include "tovak/collector/types/envelope.h"
#include "tovak/config/config.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

namespace nerova::app_policy::checker {
namespace {

using tests::calc::Json;
using tests::calc::K8sFixture;
using tovak::rules::RuleDir;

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

TEST(NetworkPolicyTest, EveryPodPairPortAndProtocolAtEachLocalEnd) {
  NEROVA_REQUIRE_KUBECTL();
  const K8sFixture& f = K8sFixture::Get();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto oracle, tests::calc::KubectlOracle::Start(f));

  tovak::config::Config conf = tovak::config::New();
  conf.TovakHostname = f.localNode;
  tests::calc::GraphHarness h({.config = conf, .outputs = 1});
  h.Send(f.v1Updates);
  h.Status(backend::api::SyncStatus::kInSync);
  h.Settle();
  ASSERT_TRUE(h.Model(0).Faults().empty());

  // The graph's messages, decoded from their encoding and wrapped, as the collector's reader
  // numbers them into its store.
  auto manager = policystore::NewPolicyStoreManager();
  uint64_t seq = 0;
  for (const auto& [type, bytes] : h.Model(0).Encoded()) {
    const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("tovak." + type);
    ASSERT_NE(descriptor, nullptr) << type;
    std::unique_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
    ASSERT_TRUE(message->ParseFromString(bytes)) << type;
    NEROVA_ASSERT_OK_AND_ASSIGN(auto envelope, tovak::collector::types::WrapPayloadWithEnvelope(message.get(), ++seq));
    manager->DoWithLock([&](policystore::PolicyStore& s) { s.ProcessUpdate("per-host-policies", envelope); });
    if (envelope->payload_case() == pb::ToDataplane::kInSync) {
      manager->OnInSync();
    }
  }

  Expectations expect(f, *oracle);
  const int ports[] = {53, 80, 5353, 5432, 6379, 8080, 8085, 9090, 9999};
  size_t checked = 0, allowed = 0, denied = 0;
  manager->DoWithReadLock([&](const policystore::PolicyStore& store) {
    for (const Json& local : f.pods) {
      if (!f.IsLocal(local))
        continue;
      const pb::WorkloadEndpoint* ep = nullptr;
      for (const auto& [id, endpoint] : store.Endpoints) {
        if (endpoint && !endpoint->ipv4_nets().empty() && endpoint->ipv4_nets(0) == PodIP(local) + "/32") {
          ep = endpoint.get();
        }
      }
      ASSERT_NE(ep, nullptr) << K8sFixture::NameOf(local);
      for (const Json& peer : f.pods) {
        if (&peer == &local)
          continue;
        for (int port : ports) {
          for (int proto : {kTCP, kUDP}) {
            for (bool ingress : {true, false}) {
              std::string src = ingress ? PodIP(peer) : PodIP(local);
              std::string dst = ingress ? PodIP(local) : PodIP(peer);
              testing::TestFlow flow(src, dst, proto, 40000, port);
              auto trace = Evaluate(true, ingress ? RuleDir::kIngress : RuleDir::kEgress, store, ep, flow);
              ASSERT_TRUE(trace.ok()) << trace.error().Message();
              bool got = !trace->empty() && trace->back().Action == tovak::rules::RuleAction::kAllow;
              auto want = expect.Allowed(local, peer, port, proto, ingress);
              ASSERT_TRUE(want.ok()) << want.error().Message();
              EXPECT_EQ(got, *want) << (ingress ? "ingress at " : "egress at ") << K8sFixture::NameOf(local)
                                    << (ingress ? " from " : " to ") << K8sFixture::NameOf(peer) << " port " << port
                                    << (proto == kTCP ? "/TCP" : "/UDP");
              ++checked;
              (got ? allowed : denied)++;
            }
          }
        }
      }
    }
  });
  EXPECT_GT(checked, 1000u);
  EXPECT_GT(allowed, 100u) << "the cluster allows some traffic";
  EXPECT_GT(denied, 100u) << "and denies some";
}

}  // namespace
}  // namespace nerova::app_policy::checker
