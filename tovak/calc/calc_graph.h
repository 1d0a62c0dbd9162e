#pragma once
// tovak/calc/calc_graph.h: one host's calculation graph as its driver sees it.
//
//   CalcGraph          the root dispatcher every update and status enters by, and the two
//                      nodes the driver and the statistics collector reach directly: the active
//                      rules calculator and the policy resolver (either absent in a graph built
//                      without them)
//   CalcGraphBuilder   what builds a graph over the event sequencer (the graph driver calls it
//                      once, at construction)
//
//   auto graph = std::make_unique<calc::CalcGraph>();
//   passthru.RegisterWith(graph->AllUpdDispatcher);
//   graph->OnUpdates(batch);                     // each update through the root, in order
//   graph->OnStatusUpdated(SyncStatus::kInSync); // every status handler, in order
//   graph->Flush();                              // the policy resolver's flush, if any
//
// Single task: the graph is used only from its driver's task. The nodes the record owns die
// with it; nodes registered by others must outlive it.

#include "lib/backend/api/syncer.h"
#include "tovak/dispatcher/dispatcher.h"

#include <functional>
#include <memory>
#include <vector>

namespace nerova::tovak::config {
class Config;
}  // namespace nerova::tovak::config

namespace nerova::tovak::calc {

class ActiveRulesCalculator;
class LookupsCache;
class PipelineCallbacks;
class PolicyResolver;

struct CalcGraph {
  CalcGraph();
  // Out of line: the nodes' types are complete only there.
  ~CalcGraph();
  CalcGraph(const CalcGraph&) = delete;
  CalcGraph& operator=(const CalcGraph&) = delete;

  /// Receives every update and every status from the driver.
  dispatcher::Dispatcher AllUpdDispatcher;
  std::unique_ptr<ActiveRulesCalculator> activeRulesCalculator;
  std::unique_ptr<PolicyResolver> policyResolver;
  /// Further nodes the builder made, kept alive as long as the dispatchers that call them.
  std::vector<std::shared_ptr<void>> nodes;

  /// Hands each update, in order, to the root dispatcher.
  void OnUpdates(const std::vector<backend::api::Update>& updates) { AllUpdDispatcher.OnUpdates(updates); }
  /// Hands the status to every status handler of the root, in registration order.
  void OnStatusUpdated(backend::api::SyncStatus status) { AllUpdDispatcher.OnStatusUpdated(status); }
  /// The policy resolver's flush; nothing without a resolver.
  void Flush();
};

/// Builds a graph reporting to callbacks (the sequencer, which outlives the graph), with the
/// lookups cache (null when flow collection is off), the agent configuration and the liveness
/// callback its long scans call on the graph's task.
using CalcGraphBuilder = std::function<std::unique_ptr<CalcGraph>(
    PipelineCallbacks& callbacks, LookupsCache* lookupsCache, const config::Config& conf,
    std::function<void()> liveCallback)>;

}  // namespace nerova::tovak::calc
