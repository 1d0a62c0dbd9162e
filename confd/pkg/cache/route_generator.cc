/*
 * Decides which Kubernetes services this node advertises and keeps their addresses as static
 * routes in the confd cache. Events from the service and endpoint slice informers, and resync
 * passes on the generator's own thread, lead to Evaluate, which either brings a service's recorded
 * routes up to date or withdraws them all. One map records the routes of each service and another
 * counts the services behind each route, so an address shared by several services enters the cache
 * once and leaves with the last of them. Both maps are guarded by mu_, which is always taken
 * before the cache lock; code that holds the cache lock may therefore only call TriggerResync,
 * which hands the work to the thread.
 */
#include "confd/pkg/cache/route_generator.h"

#include "lib/net/ip.h"
#include "lib/std/chans/select.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

#include <algorithm>
#include <cassert>
#include <chrono>

namespace nerova::confd::cache {

namespace log = platform::log;
namespace core = platform::k8s::core;
namespace discovery = platform::k8s::discovery;
namespace informer = platform::k8s::informer;

namespace {

// Namespace and name joined by a slash. The slice index, the service store and svcRouteMap_ are
// all looked up with this form, so SliceServiceKeys has to build the same one.
std::string ServiceKey(const core::Service& svc) { return svc.metadata.namespaceName + "/" + svc.metadata.name; }

// Serves as the index function of the slice informer and as the way from a slice to its service. A
// slice with no service name label, or an empty one, gets no key and so belongs to no service.
std::vector<std::string> SliceServiceKeys(const discovery::EndpointSlice& slice) {
  auto it = slice.metadata.labels.find(discovery::kLabelServiceName);
  if (it == slice.metadata.labels.end() || it->second.empty()) {
    return {};
  }
  return {slice.metadata.namespaceName + "/" + std::string(it->second)};
}

// An empty type counts as ClusterIP, the Kubernetes default.
std::string TypeOf(const core::Service& svc) { return svc.spec.type.empty() ? "ClusterIP" : svc.spec.type; }

// The address with its full prefix length.
std::string AddFullIPLength(const std::string& ip) {
  return ip + (ip.find(':') != std::string::npos ? "/128" : "/32");
}

// Whether a block of nets holds ip (and, with single, is exactly ip).
bool InBlocks(const std::vector<net::IPNet>& nets, const net::IP& ip, bool single) {
  for (const net::IPNet& n : nets) {
    if (!n.Contains(ip)) {
      continue;
    }
    auto [ones, bits] = n.mask.PrefixSize();
    if (!single || ones == bits) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Builds the informers without starting them. Their handlers capture this, so the object has to
// outlive both. The trigger channel has room for one pending request; the stop channel carries no
// values and is only ever closed.
RouteGenerator::RouteGenerator(Client& client, std::shared_ptr<const platform::k8s::client::Clientset> k8s,
                               std::string nodeName)
    : client_(client),
      nodeName_(std::move(nodeName)),
      resyncKnownRoutesTrigger_(stdx::chans::Channel<std::monostate>::Make(1)),
      stop_(stdx::chans::Channel<std::monostate>::Make(0)) {
  log::Debugf("Route generator configured to use node name %s", nodeName_);
  svcInformer_ = std::make_unique<ServiceInformer>(
      k8s->Services(""),
      informer::Options<core::Service>{
          .handlers = {.onAdd = [this](const core::Service& s) { SetRouteForSvc(std::make_shared<const core::Service>(s), nullptr); },
                       .onUpdate = [this](const core::Service&, const core::Service& s) {
                         SetRouteForSvc(std::make_shared<const core::Service>(s), nullptr);
                       },
                       .onDelete = [this](const informer::DeletedObject<core::Service>& d) { OnSvcDelete(d); }}});
  // The index by service key lets GetEndpointsForService fetch the slices of one service without
  // walking through the whole store.
  epInformer_ = std::make_unique<EndpointSliceInformer>(
      k8s->EndpointSlices(""),
      informer::Options<discovery::EndpointSlice>{
          .indexers = {{kServiceKeyIndex, SliceServiceKeys}},
          .handlers = {.onAdd = [this](const discovery::EndpointSlice& e) { SetRouteForSvc(nullptr, &e); },
                       .onUpdate = [this](const discovery::EndpointSlice&, const discovery::EndpointSlice& e) {
                         SetRouteForSvc(nullptr, &e);
                       },
                       .onDelete = [this](const informer::DeletedObject<discovery::EndpointSlice>& d) {
                         OnEPDelete(*d.object);
                       }}});
}

RouteGenerator::~RouteGenerator() {
  // Closing the channel wakes either loop in Run. The thread is joined before the informers are
  // stopped and freed, since it reads their stores. If Start was never called there is no thread
  // to join.
  stop_.Close();
  if (task_.joinable()) {
    task_.join();
  }
  svcInformer_->Stop();
  epInformer_->Stop();
  // Their handlers use the maps and the lock below: both end first.
  svcInformer_.reset();
  epInformer_.reset();
}

// Call it once: assigning a new thread over one that is still joinable terminates the process.
void RouteGenerator::Start() {
  log::Info("Starting RouteGenerator for Kubernetes services");
  svcInformer_->Start();
  epInformer_->Start();
  task_ = std::thread([this] { Run(); });
}

void RouteGenerator::Run() {
  // HasSynced can only be polled, so each turn waits up to 100 ms on the stop channel; destruction
  // is not held up by a slow first sync.
  while (!(svcInformer_->HasSynced() && epInformer_->HasSynced())) {
    bool stopped = false;
    stdx::chans::Select()
        .Recv(stop_, [&](std::optional<std::monostate>) { stopped = true; })
        .Done(stdx::context::WithTimeout(Context::Background(), std::chrono::milliseconds(100)).ctx)
        .Wait();
    if (stopped) {
      return;
    }
  }
  // Reported only after both stores are filled, so the source does not count as ready while
  // services or slices are still being loaded.
  client_.OnSyncChange(kSourceRouteGenerator, true);
  log::Info("RouteGenerator in sync");
  for (bool stopped = false; !stopped;) {
    // A resync asked for during the initial sync waits in the channel's buffer and is served here
    // first.
    stdx::chans::Select()
        .Recv(resyncKnownRoutesTrigger_, [&](std::optional<std::monostate>) { ResyncKnownRoutes(); })
        .Recv(stop_, [&](std::optional<std::monostate>) { stopped = true; })
        .Wait();
  }
}

// Never blocks and does not take mu_, so it can be called with the cache lock held. Requests made
// while one is pending merge into it. One made while a pass is running finds the buffer free again
// and causes another pass, so a late change is not missed.
void RouteGenerator::TriggerResync() {
  if (resyncKnownRoutesTrigger_.TrySend(std::monostate{})) {
    log::Debug("Triggered route generator to resync known routes");
  } else {
    log::Debug("Route generator already has pending resync trigger");
  }
}

// Returns a copy made under the lock, so the caller can read it while events go on changing the
// map.
std::map<std::string, std::set<std::string>> RouteGenerator::RoutesByService() {
  std::lock_guard lock(mu_);
  return svcRouteMap_;
}

std::map<std::string, int> RouteGenerator::RouteRefCounts() {
  std::lock_guard lock(mu_);
  return routeAdvertisementRefCount_;
}

// The key is enough, because the routes to withdraw come from svcRouteMap_ and not from the
// deleted object.
void RouteGenerator::OnSvcDelete(const informer::DeletedObject<Service>& deleted) { UnsetRouteForSvc(deleted.key); }

void RouteGenerator::OnEPDelete(const EndpointSlice& slice) {
  assert(!client_.CacheLockHeldByThisThread() && "the generator's lock is taken before the cache lock");
  // The slice has left the index already: its service is evaluated with the slices it has left.
  std::lock_guard lock(mu_);
  // If the service is gone as well, nothing is done here; its own deletion event withdraws the
  // routes. Unlike SetRouteForSvc, this does not fall back on the slice it was given, as that
  // would count deleted endpoints.
  auto [svc, key] = GetServiceForEndpoints(slice);
  if (svc != nullptr) {
    Evaluate(key, *svc, GetEndpointsForService(*svc));
  }
}

// Takes either a service or a slice, and the other is null. Given a slice, it first finds the
// service, and stops if the store does not have it: the service's own add event evaluates it
// later.
void RouteGenerator::SetRouteForSvc(std::shared_ptr<const Service> svc, const EndpointSlice* slice) {
  assert(!client_.CacheLockHeldByThisThread() && "the generator's lock is taken before the cache lock");
  // The stores are read under the lock too, so that the last evaluation of a service always
  // sees the latest service and slices, whichever informer's event came last.
  std::lock_guard lock(mu_);
  std::string key;
  Slices slices;
  if (svc == nullptr) {
    std::tie(svc, key) = GetServiceForEndpoints(*slice);
    if (svc == nullptr) {
      return;
    }
    slices = GetEndpointsForService(*svc);
    // With nothing found in the index, the slice from the event itself stands in.
    if (slices.empty()) {
      slices.push_back(std::make_shared<const EndpointSlice>(*slice));
    }
  } else {
    key = ServiceKey(*svc);
    slices = GetEndpointsForService(*svc);
    // A service that still has routes on record goes on even without slices, so that Evaluate can
    // withdraw them.
    if (slices.empty() && !svcRouteMap_.contains(key)) {
      return;  // never evaluated and nothing to evaluate it with
    }
  }
  Evaluate(key, *svc, slices);
}

// The caller holds mu_. This is the single place where a verdict turns into changes of the two
// maps.
void RouteGenerator::Evaluate(const std::string& key, const Service& svc, const Slices& slices) {
  const bool advertise = AdvertiseThisService(svc, slices);
  log::WithFields({{"svc", key}, {"advertise", advertise}}).Debug("Checking routes for service");
  if (advertise) {
    SetRoutesForKey(key, GetAllRoutesForService(svc));
  } else {
    WithdrawAll(key);
  }
}

void RouteGenerator::UnsetRouteForSvc(const std::string& key) {
  assert(!client_.CacheLockHeldByThisThread() && "the generator's lock is taken before the cache lock");
  std::lock_guard lock(mu_);
  WithdrawAll(key);
}

void RouteGenerator::WithdrawAll(const std::string& key) {
  auto it = svcRouteMap_.find(key);
  if (it == svcRouteMap_.end()) {
    return;
  }
  // A copy, because WithdrawRoute removes entries from this very set and drops the map entry once
  // it is empty.
  const std::set<std::string> routes = it->second;
  for (const std::string& route : routes) {
    WithdrawRoute(key, route);
  }
}

// A key that is not in the store is ignored, and any routes recorded for it stay as they are.
void RouteGenerator::EvaluateService(std::string_view key) {
  if (auto svc = svcInformer_->GetStore().Get(key)) {
    SetRouteForSvc(std::move(svc), nullptr);
  }
}

void RouteGenerator::ResyncKnownRoutes() {
  // The lock is taken anew for each service, so informer events are not held up for the length of
  // a whole pass.
  for (const auto& svc : svcInformer_->GetStore().List()) {
    SetRouteForSvc(svc, nullptr);
  }
}

std::pair<std::shared_ptr<const core::Service>, std::string> RouteGenerator::GetServiceForEndpoints(
    const EndpointSlice& slice) const {
  const std::vector<std::string> keys = SliceServiceKeys(slice);
  if (keys.empty()) {
    log::WithField("ep", slice.metadata.name)
        .Debug("getServiceForEndpoints: endpointslice missing service name label, passing");
    return {nullptr, std::string()};
  }
  auto svc = svcInformer_->GetStore().Get(keys.front());
  if (svc == nullptr) {
    log::WithField("key", keys.front()).Debug("getServiceForEndpoints: service for key not found, passing");
    return {nullptr, std::string()};
  }
  return {svc, keys.front()};
}

RouteGenerator::Slices RouteGenerator::GetEndpointsForService(const Service& svc) const {
  return epInformer_->GetStore().ByIndex(kServiceKeyIndex, ServiceKey(svc));
}

// The order of the checks matters: exclusion of the node beats everything, and the single address
// rules come before the aggregation check and the endpoint scan. The caller holds mu_, and the
// client's settings are read afresh on every call.
bool RouteGenerator::AdvertiseThisService(const Service& svc, const Slices& slices) {
  const log::Entry entry = log::WithField("svc", ServiceKey(svc));
  if (client_.ExcludeServiceAdvertisement()) {
    entry.Debug("Skipping service because node is explicitly excluded from load balancers");
    return false;
  }
  const std::string type = TypeOf(svc);
  // This leaves out ExternalName services, which have no address of their own to route.
  if (type != "ClusterIP" && type != "NodePort" && type != "LoadBalancer") {
    entry.Debugf("Skipping service with type %s", type);
    return false;
  }
  // "None" marks a headless service.
  if (svc.spec.clusterIP.empty() || svc.spec.clusterIP == "None") {
    entry.Debug("Skipping service with no cluster IPs");
    return false;
  }
  const std::string& policy = svc.spec.externalTrafficPolicy;
  // If an allowed block is exactly the service's address, the service is advertised whatever its
  // endpoints are, even with none on this node or none at all.
  if (policy == "Cluster") {
    if (type == "LoadBalancer" && HasAnySingleLoadBalancerIP(svc)) {
      entry.Debug("Advertising load balancer of type cluster because of single IP definition");
      return true;
    }
    for (const std::string& ip : svc.spec.externalIPs) {
      if (InAllowedBlock(ip, Blocks::kExternal, true)) {
        entry.Debug("Advertising external IP of type cluster because of single IP definition");
        return true;
      }
    }
  }
  // An empty policy counts as non-local too, which is the usual state of a plain ClusterIP
  // service.
  if (policy != "Local" && client_.ShouldAggregateLoadBalancerServices()) {
    entry.Debugf("Skipping service with non-local external traffic policy '%s'", policy);
    return false;
  }
  for (const auto& slice : slices) {
    // Slices of a family the service does not use are passed over, for example an IPv6 slice of an
    // IPv4-only service.
    if (std::find(svc.spec.ipFamilies.begin(), svc.spec.ipFamilies.end(), slice->addressType) ==
        svc.spec.ipFamilies.end()) {
      continue;
    }
    if (!slice->endpoints) {
      continue;
    }
    for (const discovery::Endpoint& ep : *slice->endpoints) {
      // An unset ready condition counts as ready; only an explicit false rules the endpoint out.
      if (ep.conditions.ready.has_value() && !*ep.conditions.ready) {
        continue;
      }
      // Without the Local policy one ready endpoint on any node is enough. With it, the endpoint
      // has to be on this node, and one that names no node compares as an empty string.
      if (policy != "Local") {
        entry.Debug("Advertising cluster service");
        return true;
      }
      if (ep.nodeName.value_or("") == nodeName_) {
        entry.Debug("Advertising local service");
        return true;
      }
    }
  }
  entry.Debug("Skipping service with no local endpoints");
  return false;
}

// Collects cluster, external and load balancer addresses in turn. It does not know why the service
// was accepted: a service let in by a single address still gets routes for all its permitted ones.
std::vector<std::string> RouteGenerator::GetAllRoutesForService(const Service& svc) {
  const std::string key = ServiceKey(svc);
  std::vector<std::string> ips;
  if (client_.AdvertiseClusterIPs()) {
    ips.insert(ips.end(), svc.spec.clusterIPs.begin(), svc.spec.clusterIPs.end());
  }
  for (const std::string& ip : svc.spec.externalIPs) {
    if (InAllowedBlock(ip, Blocks::kExternal, false)) {
      ips.push_back(ip);
    } else {
      log::WithFields({{"ip", ip}, {"svc", key}}).Info("Cannot advertise External IP - not in allow list");
    }
  }
  for (const core::LoadBalancerIngress& ingress : svc.status.loadBalancer.ingress) {
    // An ingress that gives only a host name has no address to route.
    if (ingress.ip.empty()) {
      continue;
    }
    if (InAllowedBlock(ingress.ip, Blocks::kLoadBalancer, false)) {
      ips.push_back(ingress.ip);
    } else {
      log::WithFields({{"ip", ingress.ip}, {"svc", key}}).Info("Cannot advertise LoadBalancer IP - not in allow list");
    }
  }
  std::vector<std::string> routes;
  routes.reserve(ips.size());
  for (const std::string& ip : ips) {
    routes.push_back(AddFullIPLength(ip));
  }
  return routes;
}

void RouteGenerator::SetRoutesForKey(const std::string& key, const std::vector<std::string>& routes) {
  log::WithFields({{"key", key}, {"routes", log::Literal{stdx::gofmt::Sprintf("%v", routes)}}})
      .Debug("Setting routes for key");
  // Works by difference. With A and B recorded and B and C wanted, A is withdrawn, C is added and
  // B is left alone, so its route never drops out of the cache in between. The set also removes
  // duplicates, which would otherwise be counted twice.
  const std::set<std::string> wanted(routes.begin(), routes.end());
  if (auto it = svcRouteMap_.find(key); it != svcRouteMap_.end()) {
    const std::set<std::string> recorded = it->second;
    for (const std::string& route : recorded) {
      if (!wanted.contains(route)) {
        WithdrawRoute(key, route);
      }
    }
  }
  for (const std::string& route : wanted) {
    // Looked up again on every turn, because withdrawing may have erased the entry and
    // AdvertiseRoute may create it.
    auto it = svcRouteMap_.find(key);
    if (it == svcRouteMap_.end() || !it->second.contains(route)) {
      AdvertiseRoute(key, route);
    }
  }
}

void RouteGenerator::AdvertiseRoute(const std::string& key, const std::string& route) {
  svcRouteMap_[key].insert(route);
  // A new route starts at 0, and only that first service adds it to the cache; a second one with
  // the same address just raises the count to 2. The caller makes sure the service does not hold
  // the route already.
  int& count = routeAdvertisementRefCount_[route];
  if (count == 0) {
    client_.AddStaticRoutes({route});
  }
  ++count;
}

// Both strings must be the caller's own copies: a reference into the recorded set would dangle
// once the erase below has run.
void RouteGenerator::WithdrawRoute(const std::string& key, const std::string& route) {
  auto count = routeAdvertisementRefCount_.find(route);
  if (count != routeAdvertisementRefCount_.end()) {
    if (count->second <= 1) {
      client_.DeleteStaticRoutes({route});
      routeAdvertisementRefCount_.erase(count);
    } else {
      --count->second;
    }
  }
  auto routes = svcRouteMap_.find(key);
  if (routes != svcRouteMap_.end()) {
    routes->second.erase(route);
    // Empty sets are removed, so a key in svcRouteMap_ means that the service has at least one
    // route. SetRouteForSvc relies on this.
    if (routes->second.empty()) {
      svcRouteMap_.erase(routes);
    }
  }
}

bool RouteGenerator::InAllowedBlock(const std::string& ip, Blocks blocks, bool single) {
  const bool external = blocks == Blocks::kExternal;
  if (ip.empty()) {
    log::Debug(external ? "Skip empty service External IP" : "Skip empty service LB IP");
    return false;
  }
  // An empty address is normal and noted at debug level only, while text that does not parse is
  // logged as an error. Both count as not allowed.
  auto parsed = net::ParseIP(ip);
  if (!parsed) {
    log::Errorf(external ? "Could not parse service External IP: %s" : "Could not parse service LB IP: %s", ip);
    return false;
  }
  return InBlocks(external ? client_.GetExternalIPs() : client_.GetLoadBalancerIPs(), *parsed, single);
}

// Looks at the address requested in the spec as well as those assigned in the status. Either may
// be empty, which InAllowedBlock answers with false.
bool RouteGenerator::HasAnySingleLoadBalancerIP(const Service& svc) {
  if (InAllowedBlock(svc.spec.loadBalancerIP, Blocks::kLoadBalancer, true)) {
    return true;
  }
  for (const core::LoadBalancerIngress& ingress : svc.status.loadBalancer.ingress) {
    if (InAllowedBlock(ingress.ip, Blocks::kLoadBalancer, true)) {
      return true;
    }
  }
  return false;
}

RouteGeneratorFactory RouteGenerators(std::shared_ptr<const platform::k8s::client::Clientset> k8s,
                                      const platform::os::Env& env) {
  // The environment is captured by reference and read when the factory runs, so it must outlive
  // the factory. The client set is copied into each generator, so the factory can be used more
  // than once.
  return [k8s = std::move(k8s), &env](Client& client) -> Result<std::unique_ptr<RouteGeneratorInterface>> {
    std::string node = env.Get("NEROVA_K8S_NODE_REF");
    // Endpoints are matched by their Kubernetes node name, which may differ from the client's own;
    // that one is used only if the variable is unset or empty.
    if (node.empty()) {
      node = client.NodeName();
    }
    return std::unique_ptr<RouteGeneratorInterface>(std::make_unique<RouteGenerator>(client, k8s, std::move(node)));
  };
}

}  // namespace nerova::confd::cache
