/*
 * Plays a table-driven scenario on a fresh calculation graph: each step sends its updates,
 * flushes, and compares one text per named endpoint and, where asked, the endpoints re-sent. State
 * carries over from step to step, so their order matters. Faults noted by the sequencer are
 * checked once, after the last step.
 */
#include "tovak/calc/endpoint_calculators_testing.h"

#include "tests/support/calc/mini_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace nerova::tovak::calc::endpointcalctesting {

namespace model = backend::model;
using backend::api::SyncStatus;
using tests::calc::MiniGraph;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

void RunScenario(const Scenario& scenario, const Field& field) { RunScenario(scenario, field, {}); }

void RunScenario(const Scenario& scenario, const Field& field, const tests::calc::MiniGraphOptions& options) {
  SCOPED_TRACE(scenario.name);
  MiniGraph g(options);
  g.Status(SyncStatus::kInSync);
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = scenario.steps[i];
    g.Send(step.updates);
    g.Flush();
    for (const auto& [ep, want] : step.want) {
      // The split is at the last slash, since a workload ID contains one itself: "cni:ns/vm1/eth0"
      // gives workload "ns/vm1", endpoint "eth0" and orchestrator "cni".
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
