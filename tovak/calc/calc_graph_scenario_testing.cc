/*
 * Walks a graph harness through the syncer's status sequence in order, then settles it so that
 * callers can inspect finished outputs.
 */
#include "tovak/calc/calc_graph_scenario_testing.h"

#include "lib/backend/api/syncer.h"
#include "tests/support/calc/dataplane_model.h"

namespace nerova::tovak::calc::scenariotesting {

using backend::api::SyncStatus;
using tests::calc::GraphHarness;

void InSync(GraphHarness& h) {
  h.Status(SyncStatus::kWaitForReady);
  h.Status(SyncStatus::kResync);
  h.Status(SyncStatus::kInSync);
  h.Settle();
}

}  // namespace nerova::tovak::calc::scenariotesting
