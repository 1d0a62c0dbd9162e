/*
 * Builds the keys, values and updates that calculator tests send into a graph, filling in fixed
 * details such as state "active" and node "node-a" so a test spells out just what it varies. Wep,
 * Endpoint and Resource return plain keys or values for the caller to combine; Profile, Node and
 * Peer go through Resource and return a finished Put.
 */
#include "tovak/calc/endpoint_calculators_testing.h"

#include "api/bgp_peer.h"
#include "api/profile.h"
#include "lib/apis/internalapi/node.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/calc/updates.h"

#include <utility>

namespace nerova::tovak::calc::endpointcalctesting {

namespace model = backend::model;
namespace internalapi = apis::internalapi;
using backend::api::Update;
using tests::calc::Put;

model::WorkloadEndpointKey Wep(std::string workload, std::string endpoint, std::string orchestrator, std::string host) {
  return model::WorkloadEndpointKey{.hostname = std::move(host),
                                    .orchestratorID = std::move(orchestrator),
                                    .workloadID = std::move(workload),
                                    .endpointID = std::move(endpoint)};
}

model::WorkloadEndpoint Endpoint(const Labels& labels, Strings profiles) {
  model::WorkloadEndpoint e;
  e.state = "active";
  e.name = "cali0";
  e.labels = stdx::uniquelabels::Make(labels);
  // With no profiles given, profileIDs keeps its default-constructed state instead of being
  // assigned an empty list.
  if (!profiles.empty()) {
    e.profileIDs = std::move(profiles);
  }
  return e;
}

model::ResourceKey Resource(std::string_view kind, std::string name, std::string ns) {
  return model::ResourceKey{.name = std::move(name), .namespaceName = std::move(ns), .kind = std::string(kind)};
}

Update Profile(std::string name, const Labels& labels) {
  api::Profile p;
  // Copied, not moved: the same name is moved into the key below, and key and value must agree.
  p.metadata.name = name;
  p.spec.labelsToApply = labels;
  return Put(Resource(model::kKindProfile, std::move(name)), p);
}

Update Node(const Labels& labels) {
  internalapi::Node node;
  // Matches both the key below and Wep's default host, so endpoints built with defaults belong to
  // this node.
  node.metadata.name = "node-a";
  for (const auto& [k, v] : labels) {
    node.metadata.labels.insert_or_assign(k, v);
  }
  return Put(Resource(internalapi::kKindNode, "node-a"), node);
}

Update Peer(std::string name, std::string node, std::string nodeSelector, std::string localWorkloadSelector) {
  api::BGPPeer peer;
  // A copy again, since the key still needs the name.
  peer.metadata.name = name;
  peer.spec.node = std::move(node);
  peer.spec.nodeSelector = std::move(nodeSelector);
  peer.spec.localWorkloadSelector = std::move(localWorkloadSelector);
  return Put(Resource(model::kKindBGPPeer, std::move(name)), peer);
}

}  // namespace nerova::tovak::calc::endpointcalctesting
