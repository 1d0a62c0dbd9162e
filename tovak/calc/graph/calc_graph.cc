/*
 * Assembles one host's calculation graph, wiring nodes to dispatchers and to each other in a fixed
 * sequence. Handlers run in registration order, so moving a block here changes which node sees an
 * update first. An update enters at the root dispatcher, and endpoints also pass through the local
 * dispatcher behind its host filter. Matches found by the active rules calculator go to its
 * listeners, and the policy resolver gathers those with per-endpoint data and reports to the
 * callbacks on flush.
 */
#include "tovak/calc/graph/calc_graph.h"

#include "tovak/calc/graph/calc_graph_internal.h"
#include "tovak/config/config.h"

#include "lib/backend/model/endpoint_keys.h"
#include "platform/log/log.h"
#include "tovak/calc/active_bgp_peer_calculator.h"
#include "tovak/calc/active_rules_calculator.h"
#include "tovak/calc/istio_calculator.h"
#include "tovak/calc/live_migration_calculator.h"
#include "tovak/calc/pipeline/pipeline_callbacks.h"
#include "tovak/calc/policy_resolver.h"

#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using internal::Naming;
using internal::RegisterSubDispatcher;
using backend::api::Update;

CalcGraph::CalcGraph() = default;
CalcGraph::~CalcGraph() = default;

void CalcGraph::Flush() {
  if (policyResolver) {
    policyResolver->Flush();
  }
}

namespace internal {

// Dereferences the calculator unchecked, so call it only once the graph has one.
void SetPolicyLookupCache(CalcGraph& g, RuleScannerInterface* cache) {
  g.activeRulesCalculator->SetPolicyLookupCache(cache);
}

void RegisterPolicyResolverCallback(CalcGraph& g, PolicyResolverCallbacks* callback) {
  g.policyResolver->RegisterCallback(callback);
}

}  // namespace internal

std::unique_ptr<CalcGraph> NewCalculationGraph(PipelineCallbacks& callbacks, LookupsCache* lookupsCache,
                                               const config::Config& conf, std::function<void()> liveCallback) {
  const std::string& hostname = conf.TovakHostname;
  log::Infof("Creating calculation graph, filtered to hostname %v", hostname);
  // Calling an empty std::function throws, so a no-op stands in and the nodes can call it
  // untested.
  if (!liveCallback) {
    liveCallback = [] {};
  }

  auto graph = std::make_unique<CalcGraph>();
  dispatcher::Dispatcher& root = graph->allUpdDispatcher;
  dispatcher::Dispatcher& local = graph->localEndpointDispatcher;
  const dispatcher::Dispatchers dispatchers{.allUpdates = &root, .localEndpoints = &local};

  // The local endpoint dispatcher, with the host-name filter first on it.
  Naming({&root}, "local endpoint dispatcher");
  // Linked before any other node joins the root, so local handlers see an endpoint ahead of root
  // handlers added below.
  RegisterSubDispatcher(root, local);
  auto hostFilter = std::make_shared<EndpointHostnameFilter>(hostname);
  Naming({&local}, "host-name filter");
  hostFilter->RegisterWith({.localEndpoints = &local});
  // The registered handlers hold a bare pointer to the filter; this entry keeps it alive.
  graph->nodes.push_back(hostFilter);

  // The active rules calculator, and the live-migration calculator as its first listener; the
  // latter sees a local endpoint before the calculator does.
  graph->activeRulesCalculator = std::make_unique<ActiveRulesCalculator>();
  ActiveRulesCalculator& arc = *graph->activeRulesCalculator;
  graph->liveMigrationCalculator = std::make_shared<LiveMigrationCalculator>(&arc);
  LiveMigrationCalculator& liveMigration = *graph->liveMigrationCalculator;
  arc.RegisterPolicyMatchListener(&liveMigration);
  // Used for two registrations: workload endpoints on the local dispatcher here, resource keys on
  // the root further down.
  auto liveMigrationOnUpdate = [&liveMigration](const Update& update) { return liveMigration.OnUpdate(update); };
  Naming({&local}, "live-migration calculator");
  local.Register(model::WorkloadEndpointKey{}, liveMigrationOnUpdate);

  Naming({&root, &local}, "active rules calculator");
  arc.RegisterWith(dispatchers);

  // The rule scanner, and the IP-set nodes it feeds.
  arc.SetRuleScanner(internal::BuildIPSetNodes(*graph, callbacks, conf, liveCallback));

  graph->policyResolver = std::make_unique<PolicyResolver>();
  PolicyResolver& resolver = *graph->policyResolver;
  // Second listener, so the live-migration calculator hears of each policy match before the
  // resolver does.
  arc.RegisterPolicyMatchListener(&resolver);
  Naming({&root, &local}, "policy resolver");
  resolver.RegisterWith(dispatchers);
  resolver.RegisterCallback(&callbacks);

  auto computedData = [&resolver](const model::WorkloadEndpointKey& key, const EndpointComputedDataKind& kind,
                                  EndpointComputedDataPtr data) {
    resolver.OnEndpointComputedDataUpdate(key, kind, std::move(data));
  };
  // Can be set only now, since the resolver it forwards to did not exist when the calculator was
  // made.
  liveMigration.OnEndpointComputedData = computedData;
  Naming({&root}, "live-migration calculator");
  root.Register(model::ResourceKey{}, liveMigrationOnUpdate);

  // The match is exact: "enabled" in lower case builds no Istio node. The IP-set nodes must
  // already be built, because the member index is passed as a raw pointer.
  if (conf.IstioAmbientMode == "Enabled") {
    graph->nodes.push_back(std::shared_ptr<IstioCalculator>(
        IstioCalculator::New(&arc, &callbacks, graph->ipsetMemberIndex.get(), computedData)));
  }

  auto bgpPeers = std::make_shared<ActiveBGPPeerCalculator>(hostname);
  Naming({&root, &local}, "BGP-peer calculator");
  bgpPeers->RegisterWith(dispatchers);
  // Setting this after registration is soon enough, as updates arrive only through the finished
  // graph.
  bgpPeers->OnEndpointBGPPeerDataUpdate = [&resolver](const model::WorkloadEndpointKey& key,
                                                      const std::optional<EndpointBGPPeer>& peer) {
    resolver.OnEndpointBGPPeerDataUpdate(key, peer);
  };
  graph->nodes.push_back(bgpPeers);

  internal::BuildRouteAndCacheNodes(*graph, callbacks, lookupsCache, conf, liveCallback);
  return graph;
}

}  // namespace nerova::tovak::calc
