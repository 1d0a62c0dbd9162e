/*
 * Each function builds a fresh key or value from its arguments and fixed defaults, and no state is
 * shared between calls. A test pairs a key with a value in one update, and sending the same key
 * again replaces or deletes what it named. Plain strings tie the pieces together: a selector is
 * matched against an endpoint's labels, and a profile name given to an endpoint must equal the
 * name in the profile's key.
 */
#pragma once
// tovak/calc/active_rules_calculator_testing.h: the keys and values that the active rules
// calculator's tests send through the graph.
//
//   g.Send(Put(Pol("web"), Policy("app == 'web'")));
//   g.Send(Put(Wep("w1"), Endpoint({{"app", "web"}}, {"pa"})));
//   g.Send(Put(Rules("pa"), AllowAll()));
//   g.Send(Put(ProfileResource("pa"), ProfileLabels({{"env", "prod"}})));

#include "api/network_policy.h"
#include "api/profile.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/std/uniquelabels/map.h"
#include "tovak/calc/policy_updates_testing.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::calc::testing {

inline backend::model::PolicyKey Pol(std::string name) {
  return backend::model::PolicyKey{.name = std::move(name), .namespaceName = "", .kind = "GlobalNetworkPolicy"};
}

// Fills one inbound rule and leaves the outbound rules unset, so tests may index inbound rule 0
// but must assign outbound rules before using them.
inline backend::model::Policy Policy(std::string selector, bool forced = false, std::string action = "allow") {
  backend::model::Policy p;
  p.tier = "default";
  p.order = 10;
  p.selector = std::move(selector);
  p.inboundRules = std::vector<backend::model::Rule>{backend::model::Rule{.action = std::move(action)}};
  // Without the flag the hints stay unset, so sending the same policy again with forced false
  // withdraws the hint.
  if (forced) {
    p.performanceHints = std::vector<api::PolicyPerformanceHint>{std::string(api::kPerfHintAssumeNeededOnEveryNode)};
  }
  return p;
}

// The default host equals the one the tests give their graph, which makes the endpoint local; pass
// another host for a remote one. Wep("w1") gets workload ID "ns/w1", hence "ns/w1/eth0" in the
// expected logs.
inline backend::model::WorkloadEndpointKey Wep(std::string name, std::string host = "node-a") {
  return backend::model::WorkloadEndpointKey{.hostname = std::move(host),
                                             .orchestratorID = "k8s",
                                             .workloadID = "ns/" + std::move(name),
                                             .endpointID = "eth0"};
}

inline backend::model::WorkloadEndpoint Endpoint(const std::map<std::string, std::string>& labels,
                                                 std::vector<std::string> profiles = {}) {
  backend::model::WorkloadEndpoint e;
  e.state = "active";
  e.labels = stdx::uniquelabels::Make(labels);
  // An empty list leaves the field as constructed. Duplicates such as {"c", "c"} are kept.
  if (!profiles.empty()) {
    e.profileIDs = std::move(profiles);
  }
  return e;
}

inline backend::model::ProfileRulesKey Rules(std::string name) {
  return backend::model::ProfileRulesKey{.profileKey = backend::model::ProfileKey{.name = std::move(name)}};
}

inline backend::model::ProfileRules AllowAll() {
  return backend::model::ProfileRules{
      .inboundRules = std::vector<backend::model::Rule>{backend::model::Rule{.action = "allow"}},
      .outboundRules = std::vector<backend::model::Rule>{backend::model::Rule{.action = "allow"}}};
}

inline backend::model::ResourceKey ProfileResource(std::string name) {
  return backend::model::ResourceKey{.name = std::move(name), .namespaceName = "", .kind = "Profile"};
}

inline api::Profile ProfileLabels(const std::map<std::string, std::string>& labels) {
  api::Profile p;
  p.spec.labelsToApply = labels;
  return p;
}

}  // namespace nerova::tovak::calc::testing
