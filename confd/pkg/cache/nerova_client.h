#pragma once
// confd/pkg/cache/nerova_client.h: the running cache of the template daemon: the cache, fed by
// the local BGP syncer or the fan-out cache, with its backend task started.
//
//   NEROVA_TRY(auto client, NewNerovaClient({.cache = {.nodeName = node}, .resources = rc, .datastore = spec,
//                                            .k8s = clientset}));
//   client->Cache().GetValues({"/nerova/bgp/v1/global"});
//   client->Stop();

#include "confd/pkg/cache/client.h"
#include "confd/pkg/cache/syncer_feed.h"
#include "lib/apiconfig/config.h"
#include "lib/clientv3/client.h"
#include "platform/k8s/client/clientset.h"
#include "vunda/pkg/syncclientutils/syncclientutils.h"

#include <memory>

namespace nerova::confd::cache {

struct NerovaClientOptions {
  ClientOptions cache;
  /// The resource client; also offers the backend client the local syncer reads.
  std::shared_ptr<clientv3::Interface> resources;
  apiconfig::NerovaAPIConfigSpec datastore;
  vunda::syncclientutils::VundaConfig vunda;
  /// The Kubernetes client, or none: with one, the secret watcher and the route generator are
  /// made over it (unless cache names factories of its own).
  std::shared_ptr<const platform::k8s::client::Clientset> k8s;
};

class NerovaClient {
 public:
  NerovaClient(std::unique_ptr<Client> cache, std::shared_ptr<SyncerFeed> feed);
  ~NerovaClient();
  NerovaClient(const NerovaClient&) = delete;
  NerovaClient& operator=(const NerovaClient&) = delete;

  Client& Cache() { return *cache_; }
  /// Whether the local syncer feeds the cache (false: the fan-out cache does).
  bool UsesLocalSyncer() const { return syncer_ != nullptr; }
  /// Stops the cache, the backend task and the local syncer; idempotent.
  void Stop();

 private:
  friend Result<std::unique_ptr<NerovaClient>> NewNerovaClient(NerovaClientOptions options);

  std::unique_ptr<Client> cache_;
  std::shared_ptr<SyncerFeed> feed_;
  std::unique_ptr<backend::api::Syncer> syncer_;
};

/// Reads the BGP configuration "default" (absent is fine; any other failure is "querying
/// current BGP settings: %w"), builds the cache with its service ranges, and starts the feed.
Result<std::unique_ptr<NerovaClient>> NewNerovaClient(NerovaClientOptions options);

}  // namespace nerova::confd::cache
