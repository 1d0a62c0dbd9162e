#pragma once
// tovak/calc/policy_resolver_testing.h: small fixtures of the policy resolver's tests: tiers,
// policies with one inbound rule, local workload and host endpoints with labels, the tiers a
// mini graph's sequencer last heard for an endpoint, and the random changes of the model test.

//
// The records are only declared here: tests that build or send them include
// policy_updates_testing.h, which also compiles their updates once.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/policy_key.h"
#include "tovak/calc/pipeline/endpoint_key.h"

#include <map>
#include <random>
#include <string>
#include <vector>

namespace nerova::backend::model {
struct HostEndpoint;
struct Policy;
struct Tier;
struct WorkloadEndpoint;
}  // namespace nerova::backend::model
namespace nerova::tests::calc {
class MiniGraph;
}  // namespace nerova::tests::calc

namespace nerova::tovak::calc::policyresolvertesting {

using Labels = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

/// The global network policy name.
backend::model::PolicyKey Pol(std::string name);
/// A policy of tier selecting selector, with one inbound rule of action.
backend::model::Policy Policy(std::string selector, double order, std::string tier = "default",
                              std::string action = "allow");
backend::model::TierKey TierKey(std::string name);
/// A tier of the given order whose default action is "Deny".
backend::model::Tier Tier(double order);
/// The pod name's endpoint "eth0" on host.
backend::model::WorkloadEndpointKey Wep(std::string name, std::string host = "node-a");
/// The host endpoint name of "node-a".
backend::model::HostEndpointKey Hep(std::string name);
/// An active workload endpoint "cali0" with labels.
backend::model::WorkloadEndpoint Endpoint(const Labels& labels);
/// A host endpoint "eth0" with labels.
backend::model::HostEndpoint HostEndpoint(const Labels& labels);
/// The tiers of key's last update at g's sequencer.
Strings Tiers(const tests::calc::MiniGraph& g, const EndpointKey& key);
/// The policy as those tiers name it: tests::calc::PolicyText, whose header (the recorders of
/// the graph's front) the resolver's tests need not compile.
std::string PolicyText(const backend::model::PolicyKey& key);
/// One random change, drawn from rng: a tier, a policy (selector, order, tier, action and a
/// source selector), a workload endpoint of node-a or node-b (labels, Istio enrolment, one
/// address), a host endpoint, a BGP peer with a workload and a node selector, or node-a's
/// zone label; each kind but the node's is now and then a deletion.
backend::api::Update RandomModelUpdate(std::mt19937& rng);

}  // namespace nerova::tovak::calc::policyresolvertesting
