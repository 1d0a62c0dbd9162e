#pragma once
// confd/pkg/cache/route_generator.h: the per-service routes this node advertises, from the
// cluster's services and endpoint slices.
//
//   RouteGenerator    follows every service and endpoint slice; each service that qualifies
//                     (its type, its cluster IP, its traffic policy and where its ready
//                     endpoints are) has its cluster, allowed external and allowed
//                     load-balancer addresses added to the cache's static routes as /32 or
//                     /128, reference-counted across services
//   RouteGenerators   the factory the cache makes it with
//
//   ClientOptions options{.newRouteGenerator = RouteGenerators(clientset, ProcessEnv())};
//
// The node is NEROVA_K8S_NODE_REF when set, else the cache's node name. Once both informers
// have synced the generator reports "SourceRouteGenerator" ready, then re-evaluates every
// service on each TriggerResync (requests made while one waits collapse into it).
//
// A slice's deletion re-evaluates its service with the slices still indexed, and a service
// event finding no slice re-evaluates it with none when it has routes, so a service that stops
// qualifying loses its routes; a service never evaluated and without slices is left alone.
//
// Lock order: the generator's lock, then the cache's (inside the cache's operations) or the
// node label manager's. The cache only calls TriggerResync, which never blocks.

#include "confd/pkg/cache/client.h"
#include "lib/std/chans/channel.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/core/service.h"
#include "platform/k8s/discovery/endpoint_slice.h"
#include "platform/k8s/informer/informer.h"
#include "platform/os/env.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace nerova::confd::cache {

using ServiceInformer = platform::k8s::informer::Informer<platform::k8s::core::Service, platform::k8s::core::ServiceList>;
using EndpointSliceInformer = platform::k8s::informer::Informer<platform::k8s::discovery::EndpointSlice,
                                                                platform::k8s::discovery::EndpointSliceList>;

/// The index of endpoint slices by the "namespace/name" of the service they belong to.
inline constexpr char kServiceKeyIndex[] = "svcKey";

class RouteGenerator final : public RouteGeneratorInterface {
 public:
  /// Builds both informers, not yet running. client must outlive the generator.
  RouteGenerator(Client& client, std::shared_ptr<const platform::k8s::client::Clientset> k8s, std::string nodeName);
  /// Ends the task and both informers and waits for them; the routes stay in the cache.
  ~RouteGenerator() override;
  RouteGenerator(const RouteGenerator&) = delete;
  RouteGenerator& operator=(const RouteGenerator&) = delete;

  void Start() override;
  void TriggerResync() override;

  /// Re-evaluates the stored service of key ("namespace/name") as its event would; nothing
  /// for an unknown key.
  void EvaluateService(std::string_view key);
  /// Re-evaluates every stored service (what a resync request does).
  void ResyncKnownRoutes();

  /// The routes advertised per service key, and how many services advertise each route.
  std::map<std::string, std::set<std::string>> RoutesByService();
  std::map<std::string, int> RouteRefCounts();

 private:
  using Service = platform::k8s::core::Service;
  using EndpointSlice = platform::k8s::discovery::EndpointSlice;
  using Slices = std::vector<std::shared_ptr<const EndpointSlice>>;

  void Run();

  void OnSvcDelete(const platform::k8s::informer::DeletedObject<Service>& deleted);
  void OnEPDelete(const EndpointSlice& slice);

  // The service given, or else the slice's service evaluated from the indexed slices.
  void SetRouteForSvc(std::shared_ptr<const Service> svc, const EndpointSlice* slice);
  void UnsetRouteForSvc(const std::string& key);
  // The service a slice names, with its key; null when the slice names none or it is unknown.
  std::pair<std::shared_ptr<const Service>, std::string> GetServiceForEndpoints(const EndpointSlice& slice) const;
  Slices GetEndpointsForService(const Service& svc) const;

  // With mu_ held.
  void Evaluate(const std::string& key, const Service& svc, const Slices& slices);
  bool AdvertiseThisService(const Service& svc, const Slices& slices);
  std::vector<std::string> GetAllRoutesForService(const Service& svc);
  void SetRoutesForKey(const std::string& key, const std::vector<std::string>& routes);
  void AdvertiseRoute(const std::string& key, const std::string& route);
  void WithdrawRoute(const std::string& key, const std::string& route);
  void WithdrawAll(const std::string& key);

  // Whether ip lies in an allowed external or load-balancer block (with single, one that is
  // exactly ip); an empty or unparsable ip does not.
  enum class Blocks { kExternal, kLoadBalancer };
  bool InAllowedBlock(const std::string& ip, Blocks blocks, bool single);
  bool HasAnySingleLoadBalancerIP(const Service& svc);

  Client& client_;
  const std::string nodeName_;

  std::mutex mu_;
  std::map<std::string, std::set<std::string>> svcRouteMap_;  // guarded by mu_
  std::map<std::string, int> routeAdvertisementRefCount_;     // guarded by mu_

  stdx::chans::Channel<std::monostate> resyncKnownRoutesTrigger_;
  stdx::chans::Channel<std::monostate> stop_;  // closed by the destructor

  std::unique_ptr<ServiceInformer> svcInformer_;
  std::unique_ptr<EndpointSliceInformer> epInformer_;
  std::thread task_;
};

/// The factory of RouteGenerators over k8s, reading NEROVA_K8S_NODE_REF from env (which must
/// outlive them).
RouteGeneratorFactory RouteGenerators(std::shared_ptr<const platform::k8s::client::Clientset> k8s,
                                      const platform::os::Env& env);

}  // namespace nerova::confd::cache
