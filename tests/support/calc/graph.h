#pragma once
// tests/support/calc/graph.h: the front of the calculation graph, built by NewCalculationGraph,
// with recorders on the active rules calculator's outputs (the updates that feed it are in
// updates.h).
//
//   tests::calc::ArcGraph graph("node-a");
//   graph.Send(tests::calc::Put(policyKey, policy));
//   graph.Send(tests::calc::Put(wepKey, endpoint));
//   EXPECT_THAT(graph.log.Take(), ElementsAre(...));
//   graph.Status(SyncStatus::kInSync);
//
// The graph is the host's whole graph with the agent's default configuration and no lookups
// cache, reporting to callbacks that ignore everything. Its active rules calculator reports to
// a recording rule scanner, which passes each call on to the graph's own rule scanner, and to
// two recording policy match listeners ("first", "second") after the graph's own; the three
// share one call log.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/key.h"
#include "tests/support/calc/recorders.h"
#include "tests/support/calc/updates.h"
#include "tovak/dispatcher/dispatcher.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::calc {
struct CalcGraph;
}  // namespace nerova::tovak::calc
namespace nerova::tovak::config {
class Config;
}  // namespace nerova::tovak::config

namespace nerova::tests::calc {

class NullPipelineCallbacks;

/// Registers localEndpoints on allUpdates for workload and host endpoints and sync statuses,
/// as the graph registers its local endpoint dispatcher, with the graph's host-name filter for
/// hostname as its first handler, which hides other hosts' endpoints from the handlers
/// registered after it.
void WireLocalEndpoints(tovak::dispatcher::Dispatcher& allUpdates, tovak::dispatcher::Dispatcher& localEndpoints,
                        const std::string& hostname);

class ArcGraph {
 public:
  /// The graph of the node hostname.
  explicit ArcGraph(std::string hostname);
  ~ArcGraph();
  ArcGraph(const ArcGraph&) = delete;
  ArcGraph& operator=(const ArcGraph&) = delete;

  void Send(const backend::api::Update& update) { allUpdates.OnUpdate(update); }
  void Send(const std::vector<backend::api::Update>& updates) { allUpdates.OnUpdates(updates); }
  void Status(backend::api::SyncStatus status) { allUpdates.OnStatusUpdated(status); }

  const std::string hostname;
  CallLog log;
  RecordingRuleScanner scanner{&log};
  RecordingPolicyMatchListener first{&log, "first"};
  RecordingPolicyMatchListener second{&log, "second"};

 private:
  std::unique_ptr<NullPipelineCallbacks> callbacks_;
  std::unique_ptr<tovak::config::Config> conf_;
  std::unique_ptr<tovak::calc::CalcGraph> graph_;

 public:
  /// The graph's root and local endpoint dispatchers and its active rules calculator.
  tovak::dispatcher::Dispatcher& allUpdates;
  tovak::dispatcher::Dispatcher& localEndpoints;
  tovak::calc::ActiveRulesCalculator& arc;
};

}  // namespace nerova::tests::calc
