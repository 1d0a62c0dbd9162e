/*
 * Builds the list of updates that loads a calculation graph: tiers first, then profiles, policies
 * and workload endpoints. Snapshot draws from one generator with a constant seed, so repeated
 * calls give the same workload. MakePolicy advances the caller's generator, so the order of calls
 * decides which peers a policy gets.
 */
#include "bench/policy_pipeline_workload.h"

#include "api/profile.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/calc/updates.h"

#include <map>
#include <string>

namespace nerova::bench::pipeline {

namespace model = backend::model;
using backend::api::Update;
using tests::calc::Put;

model::PolicyKey PolicyKey(int i) {
  return model::PolicyKey{.name = "policy-" + std::to_string(i), .namespaceName = "", .kind = "GlobalNetworkPolicy"};
}

// With 20 tiers and 20 teams, policy 27 lands in tier-7 and selects team t7. Indexes from
// kSelecting up compare app with a "none-" value, which no endpoint of Snapshot carries, so they
// stay unmatched.
model::Policy MakePolicy(int i, double order, std::mt19937& rng) {
  model::Policy p;
  p.tier = "tier-" + std::to_string(i % kTiers);
  p.order = order;
  p.selector = i < kSelecting ? "team == 't" + std::to_string(i % kTeams) + "'" : "app == 'none-" + std::to_string(i) + "'";
  model::Rule in{.action = "allow"};
  // The inbound peer is drawn before the outbound one; swapping the draws changes the workload.
  in.srcSelector = "app == 'a" + std::to_string(rng() % kApps) + "'";
  model::Rule out{.action = "allow"};
  out.dstSelector = "app == 'a" + std::to_string(rng() % kApps) + "'";
  p.inboundRules = std::vector<model::Rule>{in};
  p.outboundRules = std::vector<model::Rule>{out};
  return p;
}

std::vector<Update> Snapshot() {
  std::mt19937 rng(11);
  std::vector<Update> updates;
  for (int t = 0; t < kTiers; ++t) {
    updates.push_back(Put(model::TierKey{.name = "tier-" + std::to_string(t)},
                          model::Tier{.order = static_cast<double>(t * 10), .defaultAction = "Deny"}));
  }
  for (int i = 0; i < kEndpoints; ++i) {
    api::Profile profile;
    profile.metadata.name = "prof-" + std::to_string(i);
    // Endpoints carry no team label themselves; they get it through this profile, so the name must
    // match the one in profileIDs below.
    profile.spec.labelsToApply = std::map<std::string, std::string>{{"team", "t" + std::to_string(i % kTeams)}};
    updates.push_back(Put(model::ResourceKey{.name = profile.metadata.name, .namespaceName = "", .kind = "Profile"},
                          profile));
  }
  for (int i = 0; i < kPolicies; ++i) {
    // Each policy uses three draws: its order, evaluated before the call, then two peers.
    updates.push_back(Put(PolicyKey(i), MakePolicy(i, static_cast<double>(rng() % 1000), rng)));
  }
  for (int i = 0; i < kEndpoints; ++i) {
    model::WorkloadEndpoint e;
    e.state = "active";
    e.name = "cali" + std::to_string(i);
    e.labels = stdx::uniquelabels::Make({{"app", "a" + std::to_string(i % kApps)}});
    e.profileIDs = std::vector<std::string>{"prof-" + std::to_string(i)};
    e.ipv4Nets = std::vector<net::IPNet>{
        net::MustParseCIDR("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32")};
    updates.push_back(Put(model::WorkloadEndpointKey{.hostname = "node-a",
                                                     .orchestratorID = "k8s",
                                                     .workloadID = "ns/pod-" + std::to_string(i),
                                                     .endpointID = "eth0"},
                          e));
  }
  return updates;
}

}  // namespace nerova::bench::pipeline
