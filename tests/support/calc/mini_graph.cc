/*
 * Builds a calculation graph whose output is recorded and feeds a test's updates to its root
 * dispatcher. Send and Status push input in, the sequencer's callbacks receive the reports, and
 * Flush ends a round.
 */
#include "tests/support/calc/mini_graph.h"

#include "tovak/calc/graph/calc_graph.h"
#include "tovak/config/config.h"
#include "tovak/dispatcher/dispatcher.h"

#include <utility>

namespace nerova::tests::calc {

namespace calc = tovak::calc;

namespace {

std::unique_ptr<tovak::config::Config> GraphConfig(const MiniGraphOptions& options) {
  auto conf = std::make_unique<tovak::config::Config>(tovak::config::New());
  conf->TovakHostname = options.hostname;
  if (options.istioAmbientMode) {
    conf->IstioAmbientMode = "Enabled";
  }
  if (options.nftablesModeDisabled) {
    conf->NFTablesMode = "Disabled";
  }
  return conf;
}

}  // namespace

// Members initialize in declaration order: options and sequencer come before conf_ and graph_,
// which use them, and the references into graph_ come last. Destruction reverses this, so the
// graph goes before its sequencer.
MiniGraph::MiniGraph(MiniGraphOptions opts)
    : options(std::move(opts)),
      conf_(GraphConfig(options)),
      graph_(calc::NewCalculationGraph(sequencer.Callbacks(), nullptr, *conf_, nullptr)),
      graph(*graph_),
      allUpdates(graph_->allUpdDispatcher),
      arc(*graph_->activeRulesCalculator),
      resolver(graph_->policyResolver.get()) {
  sequencer.ForwardTierUpdates(options.tierUpdates);
}

MiniGraph::~MiniGraph() = default;

void MiniGraph::Send(const backend::api::Update& update) { allUpdates.OnUpdate(update); }

void MiniGraph::Send(const std::vector<backend::api::Update>& updates) { allUpdates.OnUpdates(updates); }

void MiniGraph::Status(backend::api::SyncStatus status) { allUpdates.OnStatusUpdated(status); }

// Updates the graph emits while flushing must land in the round that the sequencer then closes.
void MiniGraph::Flush() {
  graph_->Flush();
  sequencer.Flush();
}

}  // namespace nerova::tests::calc
