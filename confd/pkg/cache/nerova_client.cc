/*
 * Assembles a running cache in a fixed order: read the default BGP configuration, fill in the
 * factories, build the cache, hand it the service ranges, then attach one feed and settle the
 * route generator. The feed is either the vunda sync client or a local syncer, and syncer_ is set
 * only in the second case. Sources that will not run here are reported in sync by hand, so that
 * readers waiting for them are not held up.
 */
#include "confd/pkg/cache/nerova_client.h"

#include "confd/pkg/cache/cache_internal.h"
#include "confd/pkg/cache/route_generator.h"
#include "confd/pkg/cache/secret_watcher.h"
#include "lib/backend/syncersv1/bgpsyncer/bgpsyncer.h"
#include "lib/errors/errors.h"
#include "pkg/buildinfo/buildinfo.h"
#include "platform/log/log.h"

#include <fmt/format.h>

namespace nerova::confd::cache {

namespace log = platform::log;

NerovaClient::NerovaClient(std::unique_ptr<Client> cache, std::shared_ptr<SyncerFeed> feed)
    : cache_(std::move(cache)), feed_(std::move(feed)) {}

NerovaClient::~NerovaClient() { Stop(); }

void NerovaClient::Stop() {
  cache_->Stop();
  // Null when the vunda client feeds the cache, and also when construction ends early for lack of
  // a backend accessor, where the destructor still comes through here.
  if (syncer_) {
    syncer_->Stop();
  }
}

Result<std::unique_ptr<NerovaClient>> NewNerovaClient(NerovaClientOptions options) {
  std::optional<api::BGPConfiguration> config;
  auto read = options.resources->BGPConfigurations()->Get(Context::Background(), "default", {});
  if (read) {
    config = std::move(*read);
  } else if (stdx::errors::As<errors::ErrorResourceDoesNotExist>(read.error()) == nullptr) {
    return Error::Wrap(std::move(read).error(), "querying current BGP settings");
  }

  // The factories must be in place before the Client is built from these options; the route
  // generator factory is also tested again at the end to decide whether to start it.
  if (options.k8s) {
    if (!options.cache.newSecretWatcher) {
      options.cache.newSecretWatcher = SecretWatchers(options.k8s, *options.cache.env);
    }
    if (!options.cache.newRouteGenerator) {
      options.cache.newRouteGenerator = RouteGenerators(options.k8s, *options.cache.env);
    }
  }
  auto cache = std::make_unique<Client>(options.cache);
  if (!options.cache.newSecretWatcher) {
    log::Warning("No K8s client available, secret watcher disabled");
  }
  log::WithField("os", "windows")
      .Info("Local workload BGP peer is currently unsupported on Windows. Ignoring LocalBGPPeerWatcher...");
  cache->OnSyncChange(kSourceLocalBGPPeerWatcher, true);

  const std::string advertised = options.cache.env->Lookup("NEROVA_ADVERTISE_CLUSTER_IPS").value_or("");
  internal::ServiceRanges ranges = internal::ServiceRangesOf(config ? &*config : nullptr);
  // A non-empty environment value replaces the configured cluster ranges with a single element
  // holding the whole text; external and load balancer ranges still come from the configuration.
  if (!advertised.empty()) {
    ranges.cluster = {advertised};
  }
  cache->OnClusterIPsUpdate(ranges.cluster);
  cache->OnExternalIPsUpdate(ranges.external);
  cache->OnLoadBalancerIPsUpdate(ranges.loadBalancer);

  // The feed is made before cache is moved from, as the pointer is null afterwards. The move
  // leaves the Client object itself in place.
  auto feed = std::make_shared<SyncerFeed>(*cache);
  auto client = std::make_unique<NerovaClient>(std::move(cache), feed);
  const std::string version = pkg::buildinfo::VersionText();
  if (vunda::syncclientutils::MustStartSyncerClientIfVundaConfigured(
          options.vunda, "bgp", version, options.cache.nodeName, fmt::format("confd {}", version), *feed)) {
    log::Debug("Using vunda syncclient");
  } else {
    log::Debug("Using local syncer");
    auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(options.resources.get());
    if (accessor == nullptr) {
      return Error::New("the resource client offers no backend client");
    }
    client->syncer_ =
        backend::syncersv1::bgpsyncer::New(accessor->Backend(), feed, options.cache.nodeName, options.datastore);
    client->syncer_->Start();
  }
  // The ranges are tested after the environment override, so that value alone is enough to start
  // the generator. With no factory or no ranges, the source is marked ready instead.
  if (options.cache.newRouteGenerator &&
      !(ranges.cluster.empty() && ranges.external.empty() && ranges.loadBalancer.empty())) {
    log::Info("Starting route generator for service advertisement");
    client->Cache().StartRouteGenerator("Failed to start route generator, routes will not be advertised");
  } else {
    client->Cache().OnSyncChange(kSourceRouteGenerator, true);
  }
  return client;
}

}  // namespace nerova::confd::cache
