// The checker over the store the calculation graph fills for a Kubernetes cluster: every pod
// pair, port and protocol is allowed at each local end exactly where the NetworkPolicy rules
// allow it, with the selections taken from kubectl.

#include "app-policy/checker/checker.h"
#include "app-policy/checker/checker_testing.h"
#include "app-policy/checker/networkpolicy_testing.h"
#include "app-policy/policystore/manager.h"
#include "tests/support/calc/dataplane_model.h"
#include "tests/support/calc/k8s_fixture.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/results.h"
#include "tovak/collector/types/envelope.h"
#include "tovak/config/config.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

namespace nerova::app_policy::checker {
namespace {

using tovak::rules::RuleDir;

constexpr int kTCP = 6;
constexpr int kUDP = 17;

// Compares two independent answers to the same question: the checker's verdict over the store
// built from the graph's messages, and the verdict worked out from the NetworkPolicy rules. A pair
// of local pods is visited twice, once from each end.
TEST(NetworkPolicyTest, EveryPodPairPortAndProtocolAtEachLocalEnd) {
  NEROVA_REQUIRE_KUBECTL();
  const tests::calc::K8sFixture& f = tests::calc::K8sFixture::Get();
  NEROVA_ASSERT_OK_AND_ASSIGN(auto rules, testing::NetworkPolicyRules::Start());

  tovak::config::Config conf = tovak::config::New();
  // Makes the graph compute for the fixture's local node, whose pods are the ones judged below.
  conf.TovakHostname = f.localNode;
  tests::calc::GraphHarness h({.config = conf, .outputs = 1});
  h.Send(f.v1Updates);
  // Sent after the updates, so that the graph has the whole cluster when it is told it is in sync.
  h.Status(backend::api::SyncStatus::kInSync);
  h.Settle();
  ASSERT_TRUE(h.Model(0).Faults().empty());

  // The graph's messages, decoded from their encoding and wrapped, as the collector's reader
  // numbers them into its store.
  auto manager = policystore::NewPolicyStoreManager();
  uint64_t seq = 0;
  for (const auto& [type, bytes] : h.Model(0).Encoded()) {
    // Message types arrive as bare names, so the package is prepended to find the generated
    // descriptor.
    const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("tovak." + type);
    ASSERT_NE(descriptor, nullptr) << type;
    // New() hands over ownership of the message, hence the unique_ptr.
    std::unique_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
    ASSERT_TRUE(message->ParseFromString(bytes)) << type;
    // The increment comes first, so the numbering starts at 1.
    NEROVA_ASSERT_OK_AND_ASSIGN(auto envelope, tovak::collector::types::WrapPayloadWithEnvelope(message.get(), ++seq));
    manager->DoWithLock([&](policystore::PolicyStore& s) { s.ProcessUpdate("per-host-policies", envelope); });
    if (envelope->payload_case() == pb::ToDataplane::kInSync) {
      // Called after the update has been applied and outside DoWithLock.
      manager->OnInSync();
    }
  }

  const int ports[] = {53, 80, 5353, 5432, 6379, 8080, 8085, 9090, 9999};
  size_t checked = 0, allowed = 0, denied = 0;
  // A failed assertion in this lambda returns from the lambda only; the counts after it are still
  // checked.
  manager->DoWithReadLock([&](const policystore::PolicyStore& store) {
    for (const testing::FixturePod& local : rules->Pods()) {
      if (!local.local)
        continue;
      const pb::WorkloadEndpoint* ep = nullptr;
      for (const auto& [id, endpoint] : store.Endpoints) {
        if (endpoint && !endpoint->ipv4_nets().empty() && endpoint->ipv4_nets(0) == local.ip + "/32") {
          ep = endpoint.get();
        }
      }
      ASSERT_NE(ep, nullptr) << local.name;
      for (const testing::FixturePod& peer : rules->Pods()) {
        // Comparing addresses identifies the pod itself, since both loops walk the same vector by
        // reference.
        if (&peer == &local)
          continue;
        for (int port : ports) {
          for (int proto : {kTCP, kUDP}) {
            for (bool ingress : {true, false}) {
              // The local pod is the destination for ingress and the source for egress, while the
              // port under test is the destination port either way.
              std::string src = ingress ? peer.ip : local.ip;
              std::string dst = ingress ? local.ip : peer.ip;
              testing::TestFlow flow(src, dst, proto, 40000, port);
              auto trace = Evaluate(true, ingress ? RuleDir::kIngress : RuleDir::kEgress, store, ep, flow);
              ASSERT_TRUE(trace.ok()) << trace.error().Message();
              // The last entry of the trace decides, and an empty trace counts as denied.
              bool got = !trace->empty() && trace->back().Action == tovak::rules::RuleAction::kAllow;
              auto want = rules->Allowed(local, peer, port, proto, ingress);
              ASSERT_TRUE(want.ok()) << want.error().Message();
              EXPECT_EQ(got, *want) << (ingress ? "ingress at " : "egress at ") << local.name
                                    << (ingress ? " from " : " to ") << peer.name << " port " << port
                                    << (proto == kTCP ? "/TCP" : "/UDP");
              ++checked;
              (got ? allowed : denied)++;
            }
          }
        }
      }
    }
  });
  // The minimums keep the test from passing on an empty or one-sided fixture. Each pair gives 9
  // ports x 2 protocols x 2 directions = 36 checks, so at least 28 pairs are needed.
  EXPECT_GT(checked, 1000u);
  EXPECT_GT(allowed, 100u) << "the cluster allows some traffic";
  EXPECT_GT(denied, 100u) << "and denies some";
}

}  // namespace
}  // namespace nerova::app_policy::checker
