#pragma once
// tovak/daemon/config_loop.h: the agent's configuration loading loop.
//
//   LoadConfiguration            passes until the configuration is complete and valid and the
//                                datastore clients, the Kubernetes client and the fan-out cache
//                                discoverer are made; every failure retried after 1 s
//   LoadConfigFromDatastore      the global, selector-scoped and per-host maps of the datastore
//   CheckClientCount             the restart exit once loading needed more than two clients
//   CreateVundaDiscoverer        the fan-out cache discoverer of a configuration
//   ApplyBPFOverrides            BPF mode switched off through the internal override when the
//                                dataplane cannot run it
//
//   LoadedConfig loaded = LoadConfiguration("/etc/nerova/tovak.cfg", health);
//   ConfigureLogging(loaded.config);
//   CheckClientCount(loaded.clientsCreated);
//
// Priorities, lowest first: defaults, the datastore's "default" resources, the oldest matching
// selector-scoped resource, "node.<host>" and the Node, the file, the environment. Every pass
// counts the datastore clients it makes; once more than 60 were made the next pass ends the
// process with the restart code, so a datastore that keeps failing cannot leak clients for ever.
// Clients of failed passes are left alone (abandoned, not closed).

#include "lib/apiconfig/config.h"
#include "lib/backend/api/client.h"
#include "lib/clientv3/client.h"
#include "lib/health/health.h"
#include "lib/std/clock/clock.h"
#include "lib/std/context/context.h"
#include "platform/k8s/client/clientset.h"
#include "platform/os/env.h"
#include "tovak/config/config.h"
#include "vunda/pkg/discovery/discovery.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nerova::tovak::daemon {

/// The start-up reporter of the agent's health.
inline constexpr std::string_view kStartupReporter = "TovakStartup";

/// Registers the start-up reporter (live and ready, no timeout).
void RegisterStartupReporter(health::HealthAggregator& health);

/// The text of the error LoadConfigFromDatastore gives while the cluster is not ready.
inline constexpr std::string_view kDatastoreNotReady = "datastore is not ready or has not been initialised";

/// What the loop hands on.
struct LoadedConfig {
  config::Config config;
  std::shared_ptr<clientv3::Interface> v3Client;
  backend::api::ClientSharedPtr backendClient;
  /// None unless the Kubernetes datastore or $KUBECONFIG gave one.
  std::shared_ptr<platform::k8s::client::Clientset> k8sClientSet;
  std::shared_ptr<vunda::discovery::Discoverer> discoverer;
  /// The API server's git version; empty without a client or when the read failed.
  std::string k8sVersion;
  /// Datastore clients made by every pass together.
  int clientsCreated = 0;
};

/// What a test may replace in the loop.
struct ConfigLoopSeams {
  /// Times the 1 s waits.
  stdx::clock::Clock* clock = &stdx::clock::RealClock();
  /// The environment of the TOVAK_ variables, the datastore settings and KUBECONFIG.
  const platform::os::Env* env = &platform::os::ProcessEnv();
  /// Applied to the backend of every resource client the loop makes.
  std::function<backend::api::ClientSharedPtr(backend::api::ClientSharedPtr)> wrapBackend{};
};

/// Runs passes until one succeeds; may end the process with the restart code (over 60 clients).
LoadedConfig LoadConfiguration(const std::string& configFile, health::HealthAggregator& health,
                               const ConfigLoopSeams& seams = {});

/// The three datastore maps.
struct DatastoreConfigMaps {
  config::RawMap global;
  config::RawMap selectorScoped;
  config::RawMap perHost;
};
/// The cluster information, the agent configurations and the Node of hostname; the error
/// kDatastoreNotReady while the cluster information carries no true ready flag.
Result<DatastoreConfigMaps> LoadConfigFromDatastore(const Context& ctx, backend::api::Client& client,
                                                    std::string_view hostname,
                                                    const apiconfig::NerovaAPIConfig& datastoreConfig);
/// The settings of the oldest selector-scoped agent configuration matching the Node's labels.
Result<config::RawMap> LoadSelectorScopedTovakConfig(const Context& ctx, backend::api::Client& client,
                                                     std::string_view hostname);
/// Whether err is the not-ready error of LoadConfigFromDatastore.
bool IsDatastoreNotReady(const Error& err);

/// More than two clients: the restart exit ("Restarting to avoid leaking datastore connections").
void CheckClientCount(int clientsCreated);

/// The discoverer: the address override, the service, the Kubernetes client, this node.
vunda::discovery::Discoverer CreateVundaDiscoverer(const config::Config& config,
                                                   std::shared_ptr<platform::k8s::client::Clientset> k8sClient);

/// When BPFEnabled, runs supportsBPF; its failure turns BPF off through the internal override.
void ApplyBPFOverrides(config::Config& config, const std::function<Result<void>()>& supportsBPF);

}  // namespace nerova::tovak::daemon
