/*
 * Wires the later part of the calculation graph: nodes that turn dispatched updates into routes,
 * tunnel data, configuration and cache contents. Each node is created, kept alive by the graph,
 * and registered on the dispatchers it listens to, with a name set just beforehand. Which optional
 * nodes exist depends on the configuration and on whether a lookups cache was passed. Updates then
 * flow from the root dispatcher, directly or through the local and remote endpoint dispatchers, to
 * the nodes and on to the callbacks.
 */
#include "tovak/calc/graph/calc_graph_internal.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/std/clock/clock.h"
#include "platform/log/log.h"
#include "tovak/calc/graph/config_batcher.h"
#include "tovak/calc/lookups/lookups_cache.h"
#include "tovak/calc/pipeline/pipeline_callbacks.h"
#include "tovak/calc/routes/l3_route_resolver.h"
#include "tovak/calc/routes/vxlan_resolver.h"
#include "tovak/calc/sequencer/encapsulation.h"
#include "tovak/calc/sequencer/passthru.h"

namespace nerova::tovak::calc::internal {

namespace log = platform::log;

namespace {

/// Whether the routing settings need the L3 route resolver.
bool NeedsL3RouteResolver(const config::Config& conf) {
  const config::EncapsulationFlags& encap = conf.Encapsulation;
  // One of these settings is enough, except IPIP, which counts only when
  // ProgramIPIPClusterRoutes() is also true. IPIP alone without it leaves the resolver out.
  return conf.BPFEnabled || encap.VXLANEnabled || encap.VXLANEnabledV6 || encap.NoEncapNeeded ||
         conf.WireguardEnabled || conf.WireguardEnabledV6 || (encap.IPIPEnabled && conf.ProgramIPIPClusterRoutes());
}

}  // namespace

void BuildRouteAndCacheNodes(CalcGraph& g, PipelineCallbacks& callbacks, LookupsCache* lookupsCache,
                             const config::Config& conf, const std::function<void()>& liveCallback) {
  const std::string& hostname = conf.TovakHostname;
  dispatcher::Dispatcher& root = g.allUpdDispatcher;
  dispatcher::Dispatcher& local = g.localEndpointDispatcher;
  auto remoteOwned = std::make_shared<dispatcher::Dispatcher>();
  dispatcher::Dispatcher& remote = *remoteOwned;
  // The shared pointer in nodes owns the dispatcher; remoteEndpointDispatcher is a plain pointer
  // to the same object.
  g.nodes.push_back(remoteOwned);
  g.remoteEndpointDispatcher = remoteOwned.get();
  const dispatcher::Dispatchers dispatchers{.allUpdates = &root, .localEndpoints = &local, .remoteEndpoints = &remote};

  g.hostIPPassthru = std::make_shared<DataplanePassthru>(&callbacks);
  // The name sticks to a dispatcher until the next Naming call, so it has to be set before each
  // RegisterWith.
  Naming({&root}, "pass-through");
  g.hostIPPassthru->RegisterWith(dispatchers);

  if (NeedsL3RouteResolver(conf)) {
    g.l3RouteResolver =
        std::make_shared<L3RouteResolver>(hostname, callbacks, conf.RouteSource, stdx::clock::RealClock());
    g.l3RouteResolver->OnAlive = liveCallback;
    Naming({&root, &local}, "L3 route resolver");
    g.l3RouteResolver->RegisterWith(dispatchers);
  }

  if (conf.Encapsulation.VXLANEnabled || conf.Encapsulation.VXLANEnabledV6) {
    g.vxlanResolver = std::make_shared<VXLANResolver>(callbacks);
    Naming({&root}, "VXLAN resolver");
    g.vxlanResolver->RegisterWith(dispatchers);
  }

  g.configBatcher = std::make_shared<ConfigBatcher>(hostname, &callbacks);
  Naming({&root}, "configuration batcher");
  g.configBatcher->RegisterWith(dispatchers);

  g.profileDecoder = std::make_shared<ProfileDecoder>(&callbacks);
  Naming({&root}, "profile decoder");
  g.profileDecoder->RegisterWith(dispatchers);

  // The remote endpoint dispatcher, with the remote filter first on it.
  Naming({&root}, "remote endpoint dispatcher");
  RegisterSubDispatcher(root, remote);
  // Registered on the remote dispatcher ahead of the endpoint lookups cache below, so the filter
  // comes before that cache in registration order.
  auto remoteFilter = std::make_shared<RemoteEndpointFilter>(hostname);
  Naming({&remote}, "remote filter");
  remoteFilter->RegisterWith(dispatchers);
  g.nodes.push_back(remoteFilter);

  if (lookupsCache != nullptr) {
    Naming({&root, &remote}, "endpoint lookups cache");
    lookupsCache->EndpointCache().RegisterWith(dispatchers);
    Naming({&root}, "service lookups cache");
    lookupsCache->ServiceCache().RegisterWith(dispatchers);
    // The policy cache is fed by the active rules calculator and the endpoint cache also by the
    // policy resolver, not by dispatchers alone, so both of those nodes must exist by now.
    SetPolicyLookupCache(g, &lookupsCache->PolicyCache());
    RegisterPolicyResolverCallback(g, &lookupsCache->EndpointCache());
    Naming({&root}, "network-set lookups cache");
    lookupsCache->NetworkSetCache().RegisterWith(dispatchers);
  } else {
    log::Debug("lookup cache is disabled");
  }

  // Receives conf and callbacks by address, so both have to outlive the graph.
  g.encapsulationResolver = std::make_shared<EncapsulationResolver>(&conf, &callbacks);
  Naming({&root}, "encapsulation resolver");
  g.encapsulationResolver->RegisterWith(dispatchers);

  // Clears the names, so a later registration is not attributed to the last node named here.
  Naming({&root, &local, &remote}, "");
}

}  // namespace nerova::tovak::calc::internal
