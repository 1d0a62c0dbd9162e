// tovak/calc/driver/async_calc_graph_testing_graph.cc: the small graph of the driver's tests.

#include "tovak/calc/driver/async_calc_graph_testing.h"

#include "tovak/calc/graph/config_batcher.h"
#include "tovak/calc/sequencer/passthru.h"

namespace nerova::tovak::calc::drivertesting {

// Builds by hand the small graphs that a driver runs in tests: a calculator is registered on the
// graph's own root dispatcher and then held in nodes, which shares its ownership for the graph's
// life. The configuration graph starts as the pass-through graph, so there the pass-through
// registers before the batcher.
std::unique_ptr<CalcGraph> BuildPassthruGraph(PipelineCallbacks& callbacks, LookupsCache*, const config::Config&,
                                              std::function<void()>) {
  auto graph = std::make_unique<CalcGraph>();
  auto passthru = std::make_shared<DataplanePassthru>(&callbacks);
  // The dispatcher's address stays good after the return, since only the owning pointer moves.
  passthru->RegisterWith({.allUpdates = &graph->allUpdDispatcher});
  graph->nodes.push_back(passthru);
  return graph;
}

std::unique_ptr<CalcGraph> BuildConfigGraph(PipelineCallbacks& callbacks, LookupsCache* lookupsCache,
                                            const config::Config& conf, std::function<void()> liveCallback) {
  std::unique_ptr<CalcGraph> graph = BuildPassthruGraph(callbacks, lookupsCache, conf, std::move(liveCallback));
  auto batcher = std::make_shared<ConfigBatcher>(conf.TovakHostname, &callbacks);
  batcher->RegisterWith({.allUpdates = &graph->allUpdDispatcher});
  graph->nodes.push_back(batcher);
  return graph;
}

}  // namespace nerova::tovak::calc::drivertesting
