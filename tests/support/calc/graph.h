#pragma once
// tests/support/calc/graph.h: the front of the calculation graph wired as the graph builder
// wires it, with recorders in place of the later nodes, and the updates that feed it.
//
//   tests::calc::ArcGraph graph("node-a");
//   graph.Send(tests::calc::Put(policyKey, policy));
//   graph.Send(tests::calc::Put(wepKey, endpoint));
//   EXPECT_THAT(graph.log.Take(), ElementsAre(...));
//   graph.Status(SyncStatus::kInSync);
//
// An all-updates dispatcher takes every update; a local-endpoint dispatcher, registered on it
// for workload and host endpoints, first drops the endpoints of other hosts. The active rules
// calculator is registered on both, with a recording rule scanner and two recording policy
// match listeners ("first", "second") sharing one call log.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/key.h"
#include "tests/support/calc/recorders.h"
#include "tovak/calc/active_rules_calculator.h"
#include "tovak/dispatcher/dispatcher.h"

#include <string>
#include <utility>
#include <vector>

namespace nerova::tests::calc {

/// An update storing value under key.
template <class T>
backend::api::Update Put(backend::model::Key key, T value) {
  backend::api::Update u;
  u.key = std::move(key);
  u.value = backend::model::Value::Make(std::move(value));
  u.updateType = backend::api::UpdateType::kUpdated;
  return u;
}
/// An update deleting key.
backend::api::Update Deletion(backend::model::Key key);

/// Registers localEndpoints on allUpdates for workload and host endpoints and sync statuses,
/// with a first handler that hides the endpoints of hosts other than hostname from the
/// handlers registered after it. hostname must outlive the dispatchers.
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
  tovak::dispatcher::Dispatcher allUpdates;
  tovak::dispatcher::Dispatcher localEndpoints;
  CallLog log;
  RecordingRuleScanner scanner{&log};
  RecordingPolicyMatchListener first{&log, "first"};
  RecordingPolicyMatchListener second{&log, "second"};
  tovak::calc::ActiveRulesCalculator arc;
};

}  // namespace nerova::tests::calc
