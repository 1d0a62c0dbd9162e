#pragma once
// tovak/calc/endpoint_calculators_testing.h: fixtures of the tests of the calculators that add
// data to local endpoints (BGP peer, live migration, Istio enrolment): endpoints, profiles,
// this node and peers, and scenarios of steps run through a mini graph, each step checking a
// field of each endpoint's message.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "tovak/proto/messages.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests::calc {
struct MiniGraphOptions;
}  // namespace nerova::tests::calc

namespace nerova::tovak::calc::endpointcalctesting {

using Labels = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

backend::model::WorkloadEndpointKey Wep(std::string workload, std::string endpoint = "eth0",
                                        std::string orchestrator = "k8s", std::string host = "node-a");
/// An active endpoint "cali0" with labels and, when given, profiles.
backend::model::WorkloadEndpoint Endpoint(const Labels& labels, Strings profiles = {});
backend::model::ResourceKey Resource(std::string_view kind, std::string name, std::string ns = "");
/// A profile applying labels.
backend::api::Update Profile(std::string name, const Labels& labels);
/// The node "node-a" with labels.
backend::api::Update Node(const Labels& labels);
backend::api::Update Peer(std::string name, std::string node, std::string nodeSelector,
                          std::string localWorkloadSelector);

// One step of a scenario: updates, then a flush, then what each endpoint's message says and,
// when given, which endpoints the flush re-sent.
struct Step {
  std::vector<backend::api::Update> updates;
  std::map<std::string, std::string> want;  // endpoint (workload ID/endpoint ID) -> field text
  std::optional<Strings> resent{};
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

using Field = std::function<std::string(const ::tovak::WorkloadEndpoint&)>;

/// Runs scenario on a mini graph in sync (with the default options when none are given),
/// checking field of each endpoint a step names ("cni:" before the workload ID: the "cni"
/// orchestrator's).
void RunScenario(const Scenario& scenario, const Field& field);
void RunScenario(const Scenario& scenario, const Field& field, const tests::calc::MiniGraphOptions& options);

}  // namespace nerova::tovak::calc::endpointcalctesting
