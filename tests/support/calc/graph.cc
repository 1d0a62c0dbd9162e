/*
 * Builds a node's calculation graph and rewires its active rules calculator, so that rule scanner
 * calls pass through a recorder on their way to the graph's own scanner. WireLocalEndpoints sets
 * up a similar two-level dispatch on dispatchers the caller supplies.
 */
#include "tests/support/calc/graph.h"

#include "lib/backend/model/endpoint_keys.h"
#include "tests/support/calc/null_callbacks.h"
#include "tovak/calc/graph/calc_graph.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/config/config.h"

namespace nerova::tests::calc {

namespace model = backend::model;
using backend::api::Update;

Update Deletion(model::Key key) {
  Update u;
  u.key = std::move(key);
  u.updateType = backend::api::UpdateType::kDeleted;
  return u;
}

void WireLocalEndpoints(tovak::dispatcher::Dispatcher& allUpdates, tovak::dispatcher::Dispatcher& localEndpoints,
                        const std::string& hostname) {
  // The graph's own host-name filter, held by its registrations.
  auto filter = std::make_shared<const tovak::calc::EndpointHostnameFilter>(hostname);
  // Each registered copy of the lambda shares ownership of the filter, which therefore outlives
  // this function.
  auto otherHost = [filter](const Update& update) { return filter->OnUpdate(update); };
  localEndpoints.Register(model::WorkloadEndpointKey{}, otherHost);
  localEndpoints.Register(model::HostEndpointKey{}, otherHost);
  allUpdates.Register(model::WorkloadEndpointKey{}, localEndpoints.AsUpdateHandler());
  allUpdates.Register(model::HostEndpointKey{}, localEndpoints.AsUpdateHandler());
  allUpdates.RegisterStatusHandler(localEndpoints.AsStatusHandler());
}

namespace {

std::unique_ptr<tovak::config::Config> HostConfig(const std::string& hostname) {
  auto conf = std::make_unique<tovak::config::Config>(tovak::config::New());
  conf->TovakHostname = hostname;
  return conf;
}

}  // namespace

// Members are initialised in declaration order: the graph needs the callbacks and configuration
// first, and the public references point into the graph.
ArcGraph::ArcGraph(std::string host)
    : hostname(std::move(host)),
      callbacks_(std::make_unique<NullPipelineCallbacks>()),
      conf_(HostConfig(hostname)),
      graph_(tovak::calc::NewCalculationGraph(*callbacks_, nullptr, *conf_, nullptr)),
      allUpdates(graph_->allUpdDispatcher),
      localEndpoints(graph_->localEndpointDispatcher),
      arc(*graph_->activeRulesCalculator) {
  // The forwarding target is set before the calculator gets the recorder, so no call can miss the
  // graph's own scanner.
  scanner.ForwardTo(graph_->ruleScanner.get());
  arc.SetRuleScanner(&scanner);
  arc.RegisterPolicyMatchListener(&first);
  arc.RegisterPolicyMatchListener(&second);
}

// Defined here because the header only forward-declares the types its unique_ptr members delete.
ArcGraph::~ArcGraph() = default;

}  // namespace nerova::tests::calc
