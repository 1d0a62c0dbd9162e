/*
 * Describes the same two pods and three egress policies twice: as endpoint records for the lookups
 * cache, and as dataplane messages that a reader hands to the collector. Names, workload ids and
 * policy order have to agree between Pod and Stream, or rule hits and policy evaluation would
 * speak of different things. The collector must have started the reader before FeedAndWait is
 * called, since the channel holds no events of its own.
 */
#include "tovak/collector/flow_path_graph_testing.h"

#include "app-policy/policystore/manager.h"
#include "lib/std/inet/inet.h"
#include "lib/std/uniquelabels/map.h"
#include "tovak/calc/lookups/lookups_cache.h"
#include "tovak/calc/lookups/rule_id.h"
#include "tovak/calc/pipeline/event.h"
#include "tovak/collector/collector_caches_testing.h"
#include "tovak/dataplane/external/reader.h"
#include "tovak/proto/messages.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::collector::testing {

namespace {

// ip must be a valid address literal, as the parse result is dereferenced directly.
calc::IPBytes Address(const char* ip) { return stdx::inet::ParseAddress(ip)->bytes; }

// i indexes kPods and kPodIPs alike, so it is 0 or 1. The key built here has to name the same
// workload as the message in Stream, for example "shop/web-a1" with endpoint "eth0".
calc::EndpointDataPtr Pod(int i) {
  backend::model::WorkloadEndpointKey key{"node1", "k8s", std::string("shop/") + kPods[i], "eth0"};
  calc::CommonEndpointData common{.endpointKey = calc::EndpointKey(key), .key = key};
  common.labels = stdx::uniquelabels::Make({{"app", "web"}, {"pod", kPods[i]}});
  common.ips = {Address(kPodIPs[i])};
  common.generateName = "web-";
  calc::MatchData egress;
  // The numbers follow the order of egress_policies in Stream: staged-deny-pub 0, allow-pub 1,
  // deny-pvt 2. The tier's own entry below takes the next one, 3, so adding or moving a policy
  // means renumbering here as well.
  egress.PolicyMatches = {{{"StagedGlobalNetworkPolicy", "", "staged-deny-pub"}, 0},
                          {{"GlobalNetworkPolicy", "", "allow-pub"}, 1},
                          {{"GlobalNetworkPolicy", "", "deny-pvt"}, 2}};
  egress.TierData["default"] = {calc::NewRuleID("GlobalNetworkPolicy", "default", "deny-pvt", "", 0,
                                                rules::RuleDir::kEgress, rules::RuleAction::kDeny),
                                3};
  // The ingress match data stays empty, because the policies have outbound rules only.
  return std::make_shared<const calc::LocalEndpointData>(std::move(common), calc::MatchData{}, std::move(egress));
}

template <class M>
calc::Event Message(const std::string& text) {
  M msg;
  // A parse failure marks the test as failed and prints the text, but the event is still built and
  // returned.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return calc::MakeEvent(std::move(msg));
}

// The three policies, both pods with tier "default", in sync.
std::vector<calc::Event> Stream() {
  std::vector<calc::Event> out;
  out.push_back(Message<pb::ActivePolicyUpdate>(
      R"(id { name: "staged-deny-pub" kind: "StagedGlobalNetworkPolicy" }
         policy { tier: "default" outbound_rules { action: "deny" dst_net: "203.0.113.0/24" } })"));
  out.push_back(Message<pb::ActivePolicyUpdate>(
      R"(id { name: "allow-pub" kind: "GlobalNetworkPolicy" }
         policy { tier: "default" outbound_rules { action: "allow" dst_net: "203.0.113.0/24" } })"));
  out.push_back(Message<pb::ActivePolicyUpdate>(
      R"(id { name: "deny-pvt" kind: "GlobalNetworkPolicy" }
         policy { tier: "default" outbound_rules { action: "deny" dst_net: "10.9.0.0/16" } })"));
  for (int i = 0; i < 2; ++i) {
    out.push_back(Message<pb::WorkloadEndpointUpdate>(
        std::string(R"(id { orchestrator_id: "k8s" workload_id: "shop/)") + kPods[i] + R"(" endpoint_id: "eth0" }
         endpoint { name: "eth0" ipv4_nets: ")" + kPodIPs[i] + R"(/32"
           tiers { name: "default" default_action: "Deny"
                   egress_policies { name: "staged-deny-pub" kind: "StagedGlobalNetworkPolicy" }
                   egress_policies { name: "allow-pub" kind: "GlobalNetworkPolicy" }
                   egress_policies { name: "deny-pvt" kind: "GlobalNetworkPolicy" } } })"));
  }
  out.push_back(calc::MakeEvent(pb::InSync()));
  return out;
}

}  // namespace

void SetPodEndpoints(calc::LookupsCache& caches) {
  SetTestEndpoints(caches, {{Address(kPodIPs[0]), Pod(0)}, {Address(kPodIPs[1]), Pod(1)}});
}

struct GraphStream::Impl {
  // Declared before reader, whose initializer uses it. With capacity 0, a send waits until the
  // reader takes the event.
  stdx::chans::Channel<calc::Event> events = stdx::chans::Channel<calc::Event>::Make(0);
  std::shared_ptr<DataplaneInfoReader> reader = dataplane::external::NewDataplaneInfoReader(events);
};

GraphStream::GraphStream() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
GraphStream::~GraphStream() = default;

std::shared_ptr<DataplaneInfoReader> GraphStream::Reader() const { return impl_->reader; }

void GraphStream::FeedAndWait(app_policy::policystore::PolicyStoreManager& store) {
  for (const calc::Event& e : Stream()) {
    // A failed send returns from this function only; the caller has to check for the fatal failure
    // itself.
    ASSERT_TRUE(impl_->events.Send(e));
  }
  // The collector's dataplane-info task applies the stream on its own; the store shows it once
  // in sync.
  for (bool both = false; !both;) {
    // The lock is held just for the size check and released before yielding, so the writer can get
    // in. The loop has no deadline and ends only at exactly two endpoints.
    store.DoWithReadLock([&](const app_policy::policystore::PolicyStore& s) { both = s.Endpoints.size() == 2; });
    std::this_thread::yield();
  }
}

}  // namespace nerova::tovak::collector::testing
