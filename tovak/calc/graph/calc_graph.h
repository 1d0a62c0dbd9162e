#pragma once
// tovak/calc/graph/calc_graph.h: one host's calculation graph as its driver sees it.
//
//   CalcGraph               the root dispatcher every update and status enters by, the local
//                           endpoint dispatcher, and the nodes the graph is made of (optional
//                           ones absent in a graph built without them)
//   CalcGraphBuilder        what builds a graph over the event sequencer (the graph driver
//                           calls it once, at construction)
//   NewCalculationGraph     the graph of this host: every node registered in its fixed order
//   EndpointHostnameFilter  the local endpoint dispatcher's first handler: hides other hosts'
//                           endpoints from the handlers after it
//   RemoteEndpointFilter    the remote endpoint dispatcher's first handler: hides this host's
//
//   auto graph = calc::NewCalculationGraph(sequencer, lookupsCache, conf, [&] { ReportHealth(); });
//   graph->OnUpdates(batch);                     // each update through the root, in order
//   graph->OnUpdate(update);                     // one update, as the driver times each
//   graph->OnStatusUpdated(SyncStatus::kInSync); // every status handler, in order
//   graph->Flush();                              // the policy resolver's flush, if any
//
// Which optional nodes exist is decided once, from the configuration, when the graph is built.
// Each registration is named after its node, so the wiring can be read back from the
// dispatchers (Dispatcher::HandlerNames).
//
// Single task: the graph is used only from its driver's task. The nodes the record owns die
// with it; nodes registered by others must outlive it.

#include "lib/backend/api/syncer.h"
#include "tovak/dispatcher/dispatcher.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace prometheus {
class Gauge;
}

namespace nerova::tovak::config {
class Config;
}  // namespace nerova::tovak::config

namespace nerova::tovak::labelindex {
class SelectorAndNamedPortIndex;
}
namespace nerova::tovak::serviceindex {
class ServiceIndex;
}

namespace nerova::tovak::calc {

class ActiveRulesCalculator;
class ConfigBatcher;
class DataplanePassthru;
class EncapsulationResolver;
class L3RouteResolver;
class LiveMigrationCalculator;
class LookupsCache;
class PipelineCallbacks;
class PolicyResolver;
class ProfileDecoder;
class RuleScanner;
class VXLANResolver;

// The nodes are known here by name only: the two the driver's tests build themselves are owned
// outright (the record's destructor, out of line, sees their types), the others by shared
// pointers, which need no complete type.
struct CalcGraph {
  CalcGraph();
  ~CalcGraph();
  CalcGraph(const CalcGraph&) = delete;
  CalcGraph& operator=(const CalcGraph&) = delete;

  /// Receives every update and every status from the driver.
  dispatcher::Dispatcher allUpdDispatcher;
  /// Workload and host endpoint updates from the root, this host's only.
  dispatcher::Dispatcher localEndpointDispatcher;
  std::unique_ptr<ActiveRulesCalculator> activeRulesCalculator;
  std::shared_ptr<RuleScanner> ruleScanner;
  std::shared_ptr<serviceindex::ServiceIndex> serviceIndex;
  std::shared_ptr<labelindex::SelectorAndNamedPortIndex> ipsetMemberIndex;
  std::shared_ptr<DataplanePassthru> hostIPPassthru;
  /// Absent unless the routing settings ask for routes.
  std::shared_ptr<L3RouteResolver> l3RouteResolver;
  /// Absent unless VXLAN is enabled.
  std::shared_ptr<VXLANResolver> vxlanResolver;
  std::shared_ptr<ConfigBatcher> configBatcher;
  std::shared_ptr<ProfileDecoder> profileDecoder;
  std::shared_ptr<EncapsulationResolver> encapsulationResolver;
  std::unique_ptr<PolicyResolver> policyResolver;
  std::shared_ptr<LiveMigrationCalculator> liveMigrationCalculator;
  /// Further nodes the builder made (the remote endpoint dispatcher, the filters, the BGP-peer
  /// and Istio calculators...), kept alive as long as the dispatchers that call them.
  std::vector<std::shared_ptr<void>> nodes;
  /// The remote endpoint dispatcher (held in nodes), for reading the wiring back; null in a
  /// graph built without one.
  const dispatcher::Dispatcher* remoteEndpointDispatcher = nullptr;

  /// Hands the update to the root dispatcher.
  void OnUpdate(const backend::api::Update& update) { allUpdDispatcher.OnUpdate(update); }
  /// Hands each update, in order, to the root dispatcher.
  void OnUpdates(const std::vector<backend::api::Update>& updates) { allUpdDispatcher.OnUpdates(updates); }
  /// Hands the status to every status handler of the root, in registration order.
  void OnStatusUpdated(backend::api::SyncStatus status) { allUpdDispatcher.OnStatusUpdated(status); }
  /// The policy resolver's flush; nothing without a resolver.
  void Flush();
};

/// Builds a graph reporting to callbacks (the sequencer, which outlives the graph), with the
/// lookups cache (null when flow collection is off), the agent configuration and the liveness
/// callback its long scans call on the graph's task.
using CalcGraphBuilder = std::function<std::unique_ptr<CalcGraph>(
    PipelineCallbacks& callbacks, LookupsCache* lookupsCache, const config::Config& conf,
    std::function<void()> liveCallback)>;

/// The graph of the host conf.TovakHostname over callbacks, with the lookups cache's nodes when
/// one is given. conf must outlive the graph (the encapsulation nodes read it). Never fails.
std::unique_ptr<CalcGraph> NewCalculationGraph(PipelineCallbacks& callbacks, LookupsCache* lookupsCache,
                                               const config::Config& conf, std::function<void()> liveCallback);

/// "tovak_active_local_selectors": the IP sets active on this host, in the process's registry
/// (registered on first use; a failure is fatal).
::prometheus::Gauge& ActiveLocalSelectorsGauge();

/// Consumes the endpoints of other hosts; logs this host's at info level.
class EndpointHostnameFilter {
 public:
  explicit EndpointHostnameFilter(std::string hostname) : hostname(std::move(hostname)) {}
  /// Registers OnUpdate for workload and then host endpoints on the local endpoint dispatcher.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);
  /// True for another host's endpoint; false (after the log line) for this host's, and for
  /// any other key.
  bool OnUpdate(const backend::api::Update& update) const;

  const std::string hostname;
};

/// Consumes the endpoints of this host.
class RemoteEndpointFilter {
 public:
  explicit RemoteEndpointFilter(std::string hostname) : hostname(std::move(hostname)) {}
  /// Registers OnUpdate for workload and then host endpoints on the remote endpoint dispatcher.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);
  /// True for this host's endpoint, false otherwise.
  bool OnUpdate(const backend::api::Update& update) const;

  const std::string hostname;
};

}  // namespace nerova::tovak::calc
