#include "tovak/calc/endpoint_calculators_testing.h"

#include "api/bgp_peer.h"
#include "api/profile.h"
#include "lib/apis/internalapi/node.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/calc/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

namespace nerova::tovak::calc::endpointcalctesting {

namespace model = backend::model;
namespace internalapi = apis::internalapi;
using backend::api::SyncStatus;
using backend::api::Update;
using tests::calc::MiniGraph;
using tests::calc::Put;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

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
  p.metadata.name = name;
  p.spec.labelsToApply = labels;
  return Put(Resource(model::kKindProfile, std::move(name)), p);
}

Update Node(const Labels& labels) {
  internalapi::Node node;
  node.metadata.name = "node-a";
  for (const auto& [k, v] : labels) {
    node.metadata.labels.insert_or_assign(k, v);
  }
  return Put(Resource(internalapi::kKindNode, "node-a"), node);
}

Update Peer(std::string name, std::string node, std::string nodeSelector, std::string localWorkloadSelector) {
  api::BGPPeer peer;
  peer.metadata.name = name;
  peer.spec.node = std::move(node);
  peer.spec.nodeSelector = std::move(nodeSelector);
  peer.spec.localWorkloadSelector = std::move(localWorkloadSelector);
  return Put(Resource(model::kKindBGPPeer, std::move(name)), peer);
}

void RunScenario(const Scenario& scenario, const Field& field, tests::calc::MiniGraphOptions options) {
  SCOPED_TRACE(scenario.name);
  MiniGraph g(options);
  g.Status(SyncStatus::kInSync);
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = scenario.steps[i];
    g.Send(step.updates);
    g.Flush();
    for (const auto& [ep, want] : step.want) {
      const auto slash = ep.rfind('/');
      const model::WorkloadEndpointKey key =
          ep.starts_with("cni:") ? Wep(ep.substr(4, slash - 4), ep.substr(slash + 1), "cni")
                                 : Wep(ep.substr(0, slash), ep.substr(slash + 1));
      EXPECT_EQ(field(g.sequencer.Endpoint(key).message), want) << ep;
    }
    if (step.resent) {
      EXPECT_THAT(g.sequencer.Flushes().back(), UnorderedElementsAreArray(*step.resent));
    }
  }
  EXPECT_THAT(g.sequencer.Faults(), IsEmpty());
}

}  // namespace nerova::tovak::calc::endpointcalctesting
