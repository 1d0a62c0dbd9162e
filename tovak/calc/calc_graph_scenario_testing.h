#pragma once
// tovak/calc/calc_graph_scenario_testing.h: steps shared by the whole-graph scenarios.

namespace nerova::tests::calc {
class GraphHarness;
}  // namespace nerova::tests::calc

namespace nerova::tovak::calc::scenariotesting {

/// Sends the statuses a syncer sends up to in-sync, and waits until the graph has settled.
void InSync(tests::calc::GraphHarness& h);

}  // namespace nerova::tovak::calc::scenariotesting
