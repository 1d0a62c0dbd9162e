#pragma once
// tovak/calc/graph/calc_graph_scenario_testing.h: steps and checks shared by the whole-graph scenarios.

#include "lib/backend/api/syncer.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests::calc {
class GraphHarness;
}  // namespace nerova::tests::calc

namespace nerova::tovak::calc::scenariotesting {

/// Sends the statuses a syncer sends up to in-sync, and waits until the graph has settled.
void InSync(tests::calc::GraphHarness& h);

/// The position of the first text starting with prefix at or after from; npos when none.
size_t Find(const std::vector<std::string>& texts, const std::string& prefix, size_t from = 0);

/// u as the first update of its key, as a syncer sends it.
backend::api::Update AsNew(backend::api::Update u);

/// Every output queue received the same messages in the same order, and no model saw a fault.
void ExpectIdenticalOutputs(const tests::calc::GraphHarness& h);

/// The node "node-b" with the BGP address v4.
backend::api::Update NodeB(std::string v4);

/// An IPAM pool of cidr with the VXLAN mode given.
backend::api::Update Pool(std::string_view cidr, std::string vxlanMode);

}  // namespace nerova::tovak::calc::scenariotesting
