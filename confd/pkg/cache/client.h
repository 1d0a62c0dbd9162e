#pragma once
// confd/pkg/cache/client.h: the template daemon's datastore cache: every synced pair under its
// stored path, the values it computes itself (defaults, BGP configuration keys, service routes),
// a global revision and one revision per registered key prefix.
//
//   Client                 the cache; templates read it through store::StoreClient
//   ProcessUpdates         applies one batch of syncer updates under the cache lock
//   OnSyncChange           a data source's readiness; reads wait until all three are ready
//   BatchMarks             what a batch asks of the peering and service-route steps after it
//
//   Client cache({.nodeName = config::StartupValues().nodeName});
//   cache.OnSyncChange(kSourceSyncer, true);              // and the other two sources
//   cache.SetPrefixes({"/nerova/bgp/v1/global"});
//   cache.ProcessUpdates(batch, /*recheck=*/false);
//   NEROVA_TRY(auto values, cache.GetValues({"/nerova/bgp/v1/global"}));
//
// Lock order: the route generator's lock, then the cache lock, then the node label manager's
// and the peer watchers' own locks. OnSyncChange takes the cache lock itself and is never called
// with it held. Every public operation may be called from any task.
//
// Keys and values: the key space is the stored paths of the synced pairs ("/nerova/v1/ipam/v4/
// pool/10.0.0.0-16", "/nerova/resources/v3/nerova.dev/nodes/node-1", "/nerova/bgp/v1/host/
// node-1/ip_addr_v4", ...) with their stored texts, the global defaults ("/nerova/bgp/v1/global/
// as_num" "64512", "node_mesh" {"enabled": true}, "loglevel" "info"), the keys computed from BGP
// configurations, and the static and reject routes of service ranges ("/nerova/staticroutes/
// 10.96.0.0-12" holding "10.96.0.0/12"). Prefixes match by leading bytes: "/nerova/bgp" covers
// "/nerova/bgpconfig".

#include "api/bgp_configuration.h"
#include "api/bgp_peer.h"
#include "confd/pkg/cache/node_labels.h"
#include "confd/pkg/cache/peerings.h"
#include "confd/pkg/store/store.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/model/resource.h"
#include "lib/net/ip.h"
#include "lib/std/chans/channel.h"
#include "lib/std/errors/errors.h"
#include "platform/os/env.h"

#include <absl/container/btree_map.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace nerova::confd::cache {

/// The data sources that must all be ready before anything is read.
inline constexpr char kSourceSyncer[] = "SourceSyncer";
inline constexpr char kSourceRouteGenerator[] = "SourceRouteGenerator";
inline constexpr char kSourceLocalBGPPeerWatcher[] = "LocalBGPPeerWatcher";

/// The marker key whose prefixes advance whenever the default BGP configuration is applied and
/// on every peering recheck; never stored.
inline constexpr char kBGPConfigMarkerKey[] = "/nerova/bgpconfig";

/// The node label that keeps a node out of service advertisement when it is "true".
inline constexpr char kExcludeFromLoadBalancersLabel[] = "node.kubernetes.io/exclude-from-external-load-balancers";

/// The cached keys and their texts, in ascending byte order.
using CacheMap = absl::btree_map<std::string, std::string>;

class Client;

/// The cache's view of the secret watcher, which reads BGP passwords from Kubernetes secrets.
/// Every recomputation of the peerings is MarkStale, GetSecret for each password it names,
/// then SweepStale, so secrets no longer named stop being watched.
class SecretWatcherInterface {
 public:
  virtual ~SecretWatcherInterface() = default;
  /// The text under key in the secret's data, or an error naming secret and key.
  virtual Result<std::string> GetSecret(const std::string& name, const std::string& key) = 0;
  virtual void MarkStale() = 0;
  virtual void SweepStale() = 0;
};

/// The cache's view of the service route generator.
class RouteGeneratorInterface {
 public:
  virtual ~RouteGeneratorInterface() = default;
  /// Starts its watches and task; returns at once. Called once.
  virtual void Start() = 0;
  /// Asks for every service to be evaluated again; never blocks.
  virtual void TriggerResync() = 0;
};

/// Make the watcher and the generator over the cache (which outlives them); both exist only
/// with a Kubernetes client.
using SecretWatcherFactory = std::function<std::unique_ptr<SecretWatcherInterface>(Client&)>;
using RouteGeneratorFactory = std::function<Result<std::unique_ptr<RouteGeneratorInterface>>(Client&)>;

/// What the cache needs of its process.
struct ClientOptions {
  /// This node's name (NODENAME, read once at process start).
  std::string nodeName;
  /// Where BGP_LOGSEVERITYSCREEN is read; must outlive the client.
  const platform::os::Env* env = &platform::os::ProcessEnv();
  /// The datastore's pod-CIDR setting, for the node conversion.
  bool usePodCIDR = false;
  /// Set when a Kubernetes client exists: the secret watcher, made with the cache; none reads
  /// no password.
  SecretWatcherFactory newSecretWatcher{};
  /// Set when a Kubernetes client exists: the route generator, made when service ranges are
  /// configured (StartRouteGenerator) or a batch changes service advertisement.
  RouteGeneratorFactory newRouteGenerator{};
  /// For tests: runs after a BIRD BGP configuration is computed, before it is stored.
  std::function<void(int ipVersion)> beforeBGPConfigStore{};
};

/// The ranges one kind of global service range has put into the cache.
struct RouteIndex {
  /// Ranges held as static routes.
  std::set<std::string> programmedRoutes;
  /// Ranges held as reject routes.
  std::set<std::string> programmedRejectRoutes;
};

/// What one batch marked for the steps that follow it under the same lock.
struct BatchMarks {
  /// The BGP peerings must be recomputed.
  bool recomputePeerings = false;
  /// The service ranges and routes must be re-evaluated.
  bool reevaluateServices = false;
  /// Why, in the order the reasons arose.
  std::vector<std::string> reasons;
};

/// The parsed ranges of texts, in order; a text that does not parse is left out and logged
/// ("Failed to parse CIDR: %s.", error level, field error).
std::vector<net::IPNet> ParseIPNets(const std::vector<std::string>& cidrs);

/// The datastore cache. Built in its initial state: every map empty, revision 1, the global
/// defaults cached, not ready, "Enabled" load-balancer aggregation.
class Client final : public store::StoreClient {
 public:
  explicit Client(ClientOptions options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // store::StoreClient
  Result<std::shared_ptr<const store::BirdBGPConfig>> GetBirdBGPConfig(int ipVersion) override;
  uint64_t GetCurrentRevision() override;
  Result<std::map<std::string, std::string>> GetValues(const std::vector<std::string>& keys) override;
  Result<void> SetPrefixes(const std::vector<std::string>& keys) override;
  void Stop() override;
  Result<std::string> WatchPrefix(std::string_view prefix, const std::vector<std::string>& keys, uint64_t waitIndex,
                                  const store::StopQueue& stop) override;

  /// Records a data source's readiness; all three ready for the first time starts the
  /// revisions, and any one not ready makes reads wait again. Never call with the cache lock held.
  void OnSyncChange(std::string_view source, bool ready);
  /// Asks for the peerings to be recomputed; requests made while one is pending collapse into
  /// it. Never blocks, takes no lock.
  void RecheckPeerConfig(std::string_view trigger);
  /// The pending recheck requests (capacity 1), for the task that applies batches.
  const stdx::chans::Channel<std::monostate>& RecheckRequests() const { return recheckC_; }
  /// Closed by Stop.
  const stdx::chans::Channel<std::monostate>& StopSignal() const { return stopCh_; }

  /// The value of exactly key, after the readiness wait; "key not found: %s" when absent,
  /// "client stopped" once Stopped.
  Result<std::string> GetValue(std::string_view key);
  /// The BGP configuration "default" as last seen (null when there is none), after the
  /// readiness wait.
  Result<std::shared_ptr<const api::BGPConfiguration>> GetBGPConfig();

  /// Applies one batch under the cache lock: advances the revision (once synced), applies BGP
  /// configurations to their computed keys and every pair to the cache, then wakes the
  /// watchers. Nodes (their BGP keys, addresses and labels), BGP peers and filters mark the
  /// peerings, which are then recomputed in the same lock. With recheck, "/nerova/bgpconfig"
  /// advances and the peerings are marked. The service re-evaluation the marks call for is the
  /// caller's.
  BatchMarks ProcessUpdates(const std::vector<backend::api::Update>& updates, bool recheck);

  /// The service ranges, each list as a whole: routes are reconciled with it, or, when one
  /// range does not parse, nothing changes and the failure is logged.
  void OnExternalIPsUpdate(const std::vector<std::string>& cidrs);
  void OnClusterIPsUpdate(const std::vector<std::string>& cidrs);
  void OnLoadBalancerIPsUpdate(const std::vector<std::string>& cidrs);

  // What the service route generator asks; each takes the cache lock briefly, except
  // ExcludeServiceAdvertisement, which takes only the node label manager's.
  /// True when at least one cluster range is configured.
  bool AdvertiseClusterIPs();
  std::vector<net::IPNet> GetExternalIPs();
  std::vector<net::IPNet> GetLoadBalancerIPs();
  /// True when the default configuration's load-balancer aggregation is exactly "Enabled".
  bool ShouldAggregateLoadBalancerServices();
  /// True when this node's kExcludeFromLoadBalancersLabel is exactly "true".
  bool ExcludeServiceAdvertisement() const;
  /// Adds or removes per-service static routes (reference-counted), as one change.
  void AddStaticRoutes(const std::vector<std::string>& cidrs);
  void DeleteStaticRoutes(const std::vector<std::string>& cidrs);

  /// The node-to-node mesh password of config (null for none), or empty when there is none or
  /// it cannot be read (logged without its value). Takes no lock.
  std::string GetNodeMeshPassword(const api::BGPConfiguration* config) const;

  /// The labels of every node.
  NodeLabelManager& NodeLabels() { return nodeLabelManager_; }
  /// This node's name.
  const std::string& NodeName() const { return options_.nodeName; }
  /// Whether the calling thread holds the cache lock (for debug-build lock-order checks).
  bool CacheLockHeldByThisThread() const { return cacheLock_.HeldByThisThread(); }

  /// Makes and starts the route generator when a Kubernetes client exists and none runs yet,
  /// logging failureText with a failure; reports the route generator's source ready when none
  /// is started. Never call with the cache lock held.
  void StartRouteGenerator(std::string_view failureText);
  /// Whether a route generator runs.
  bool HasRouteGenerator();

 private:
  // The cache lock, which knows whether the calling thread holds it (for the debug check that
  // OnSyncChange is never called under it).
  class CacheLock {
   public:
    void lock() {
      mu_.lock();
      owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock() {
      owner_.store(std::thread::id(), std::memory_order_relaxed);
      mu_.unlock();
    }
    bool HeldByThisThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

   private:
    std::mutex mu_;
    std::atomic<std::thread::id> owner_{};
  };

  // The readiness wait: 1 while not every source is ready, 0 when all are; a wait also ends
  // when the client stops.
  class ReadinessWait {
   public:
    void Set(int value);
    void Stop();
    // Ok once the count is 0; "client stopped" once stopped.
    Result<void> Wait();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 1;         // guarded by mu_
    bool stopped_ = false;  // guarded by mu_
  };

  // All below run with cacheLock_ held.
  void IncrementCacheRevision();
  void KeyUpdated(const std::string& key);
  void OnNewUpdates();
  bool UpdateCache(backend::api::UpdateType type, const backend::model::KVPair& kv);
  void UpdateBGPConfigCache(const std::string& name, std::shared_ptr<const api::BGPConfiguration> config,
                            BatchMarks& marks);
  void UpdateLogLevel();
  void OnExternalIPsUpdateLocked(const std::vector<std::string>& cidrs);
  void OnClusterIPsUpdateLocked(const std::vector<std::string>& cidrs);
  void OnLoadBalancerIPsUpdateLocked(const std::vector<std::string>& cidrs);
  Result<void> UpdateGlobalRoutes(RouteIndex& index, const std::vector<std::string>& cidrs);
  void AddRoutesLockHeld(std::string_view v4Prefix, std::string_view v6Prefix, const std::vector<std::string>& cidrs);
  void DeleteRoutesLockHeld(std::string_view v4Prefix, std::string_view v6Prefix,
                            const std::vector<std::string>& cidrs);
  // Writes one computed key: text stored, or none deleted.
  void SetComputedKey(const backend::model::Key& key, const std::optional<std::string>& text);
  void UpdatePrefixAdvertisements(const api::BGPConfiguration* config, const backend::model::Key& v4Key,
                                  const backend::model::Key& v6Key);

  // The peering computation, with cacheLock_ held.
  struct NodeFields {
    std::string ipv4;
    std::string ipv6;
    std::string asNum;
    std::string rrClusterID;
  };
  std::string CachedValue(const std::string& key) const;
  NodeFields NodeToBGPFields(const std::string& node) const;
  std::vector<std::string> NodesWithIPPortAndAS(const std::string& ip, uint32_t asNum, uint16_t port) const;
  std::vector<PeerRecord> NodeAsBGPPeers(const std::string& node, bool v4, bool v6,
                                         const api::BGPPeer& resource) const;
  // The secret's value; one holding a quote, a backslash or a control character is refused.
  Result<std::string> ReadSecret(const platform::k8s::meta::SecretKeySelector& ref) const;
  std::optional<std::string> GetPassword(const api::BGPPeer& resource) const;
  void SetCommonFields(std::vector<PeerRecord>& peers, const api::BGPPeer& resource) const;
  void EmitPeering(CacheMap& peerings, const std::string& node, const PeerRecord& peer);
  void UpdatePeersV1();
  // Makes and starts the generator; false (logged) when making it failed.
  bool MakeRouteGeneratorLocked(std::string_view failureText);
  // Converts a node resource to its BGP keys and labels, moving the node address set.
  void ProcessNodeUpdate(const backend::model::ResourceKey& key, const backend::api::Update& u, BatchMarks& marks);

  const ClientOptions options_;
  NodeLabelManager nodeLabelManager_;
  std::unique_ptr<backend::api::Syncer> syncer_;  // the local syncer, when construction starts one

  // Guarded by cacheLock_.
  uint16_t globalListenPort_ = 0;
  std::map<std::string, uint16_t, std::less<>> nodeListenPorts_;
  std::map<std::string, int, std::less<>> programmedRouteRefCount_;
  RouteIndex externalIPRouteIndex_;
  RouteIndex clusterIPRouteIndex_;
  RouteIndex loadBalancerIPRouteIndex_;
  std::map<std::string, bool, std::less<>> sourceReady_;
  bool syncedOnce_ = false;
  ReadinessWait waitForSync_;
  CacheMap cache_;
  CacheMap peeringCache_;
  std::map<std::string, api::BGPPeer, std::less<>> bgpPeers_;  // in name order
  std::set<std::string, std::less<>> nodeIPs_;
  backend::api::SyncerUpdateProcessorPtr nodeV1Processor_;
  uint64_t cacheRevision_ = 1;
  std::map<std::string, uint64_t, std::less<>> revisionsByPrefix_;
  CacheLock cacheLock_;
  std::condition_variable_any watcherCond_;
  bool stopped_ = false;
  const std::string nodeLogKey_;
  std::vector<std::string> externalIPs_;
  std::vector<net::IPNet> externalIPNets_;
  std::vector<std::string> clusterCIDRs_;
  std::vector<std::string> loadBalancerIPs_;
  std::vector<net::IPNet> loadBalancerIPNets_;

  stdx::chans::Channel<std::monostate> recheckC_;
  stdx::chans::Channel<std::monostate> stopCh_;

  // The built BIRD BGP configurations by IP version, each valid while the cache revision equals
  // the one read before it was computed. Guarded by configCacheMutex_.
  struct BGPConfigCache {
    std::shared_ptr<const store::BirdBGPConfig> config;
    uint64_t revision = 0;
  };
  std::shared_mutex configCacheMutex_;
  std::map<int, BGPConfigCache> configCache_;

  // Guarded by cacheLock_.
  std::shared_ptr<const api::BGPConfiguration> globalBGPConfig_;
  std::string serviceLoadBalancerAggregation_ = "Enabled";

  // Made by the constructor (with a Kubernetes client); destroyed first, so their tasks end
  // while the cache they call is whole.
  std::unique_ptr<SecretWatcherInterface> secretWatcher_;
  // Guarded by cacheLock_; destroyed first, as the watcher.
  std::unique_ptr<RouteGeneratorInterface> rg_;
};

}  // namespace nerova::confd::cache
