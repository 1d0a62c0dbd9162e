/*
 * Builds the small records that the policy resolver's tests send through a mini graph, and reads
 * back what came out. The key and value helpers fill in just the fields those tests depend on, so
 * a test states a name, an order or labels and gets the rest fixed. Each call returns a new value,
 * and the helpers share no state. The last two functions look at results: the tiers an endpoint
 * was last sent, and the text those tiers use for a policy.
 */
#include "tovak/calc/policy_resolver_testing.h"
#include "tovak/calc/policy_updates_testing.h"

#include "lib/std/uniquelabels/map.h"
#include "tests/support/calc/mini_graph.h"
#include "tests/support/calc/recorders.h"
#include "tests/support/calc/updates.h"

#include <utility>

namespace nerova::tovak::calc::policyresolvertesting {

namespace model = backend::model;

model::PolicyKey Pol(std::string name) {
  return model::PolicyKey{.name = std::move(name), .namespaceName = "", .kind = "GlobalNetworkPolicy"};
}

model::Policy Policy(std::string selector, double order, std::string tier, std::string action) {
  model::Policy p;
  p.tier = std::move(tier);
  // Set on every policy built here, so none of them sorts as a policy without an order.
  p.order = order;
  p.selector = std::move(selector);
  p.inboundRules = std::vector<model::Rule>{model::Rule{.action = std::move(action)}};
  return p;
}

model::TierKey TierKey(std::string name) { return model::TierKey{.name = std::move(name)}; }
model::Tier Tier(double order) { return model::Tier{.order = order, .defaultAction = "Deny"}; }

model::WorkloadEndpointKey Wep(std::string name, std::string host) {
  // The fixed "ns/" is why Wep("w1") appears as "ns/w1/eth0" in the recorded flushes.
  return model::WorkloadEndpointKey{.hostname = std::move(host),
                                    .orchestratorID = "k8s",
                                    .workloadID = "ns/" + std::move(name),
                                    .endpointID = "eth0"};
}

model::HostEndpointKey Hep(std::string name) {
  return model::HostEndpointKey{.hostname = "node-a", .endpointID = std::move(name)};
}

model::WorkloadEndpoint Endpoint(const Labels& labels) {
  model::WorkloadEndpoint e;
  e.state = "active";
  e.name = "cali0";
  e.labels = stdx::uniquelabels::Make(labels);
  return e;
}

model::HostEndpoint HostEndpoint(const Labels& labels) {
  model::HostEndpoint e;
  e.name = "eth0";
  e.labels = stdx::uniquelabels::Make(labels);
  return e;
}

Strings Tiers(const tests::calc::MiniGraph& g, const EndpointKey& key) { return g.sequencer.Endpoint(key).tiers; }

std::string PolicyText(const model::PolicyKey& key) { return tests::calc::PolicyText(key); }

}  // namespace nerova::tovak::calc::policyresolvertesting
