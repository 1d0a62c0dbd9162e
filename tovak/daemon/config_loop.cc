// tovak/daemon/config_loop.cc: the configuration loading loop and its datastore merges.

#include "tovak/daemon/config_loop.h"

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/client.h"
#include "lib/apiconfig/load.h"
#include "lib/backend/k8s/kube_client.h"
#include "lib/backend/syncersv1/updateprocessors/configuration.h"
#include "lib/backend/syncersv1/updateprocessors/nodes.h"
#include "lib/backend/syncersv1/updateprocessors/tovak_config_fields.h"
#include "lib/errors/errors.h"
#include "lib/selector/selector.h"
#include "lib/std/gofmt/format.h"
#include "lib/winutils/winutils.h"
#include "platform/log/log.h"
#include "tovak/calc/graph/config_batcher.h"
#include "tovak/calc/sequencer/encapsulation.h"
#include "tovak/config/load.h"
#include "tovak/daemon/shutdown.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace nerova::tovak::daemon {

namespace log = platform::log;
namespace model = backend::model;
namespace up = backend::syncersv1::updateprocessors;

namespace {

// Bounds the clients made over all failed passes of LoadConfiguration together, not within one
// pass.
constexpr int kMaxClientsWhileLoading = 60;
// One clean pass makes two: the resource client that reads the configuration and the backend
// client made from the merged configuration.
constexpr int kClientsOfOneStartUp = 2;
constexpr std::string_view kLeakMessage = "Restarting to avoid leaking datastore connections";

// A type of its own, so that IsDatastoreNotReady can recognise the condition by type instead of by
// message text.
class DatastoreNotReadyError final : public stdx::errors::ErrorInfo {
 public:
  std::string Message() const override { return std::string(kDatastoreNotReady); }
};

// Gets one resource, passes it through processor and adds the configuration pairs to target.
Result<void> GetAndMergeConfig(const Context& ctx, backend::api::Client& client, config::RawMap& target,
                               std::string_view kind, std::string_view name, backend::api::SyncerUpdateProcessor& processor,
                               bool& ready) {
  const log::Entry logCxt = log::WithFields({{"kind", kind}, {"name", name}});
  auto got = client.Get(ctx, model::ResourceKey{.name = std::string(name), .kind = std::string(kind)}, "");
  if (!got) {
    // A missing resource is normal and leaves target and ready as they were. For
    // ClusterInformation that means ready stays false, which the caller turns into the not-ready
    // error.
    if (errors::As<errors::ErrorResourceDoesNotExist>(got.error()) != nullptr) {
      logCxt.Info("No config of this type");
      return Ok();
    }
    logCxt.WithError(got.error()).Info("Failed to load config from datastore");
    return std::move(got).error();
  }
  backend::api::ProcessResult processed = processor.Process(*got);
  // A conversion error is only logged; the pairs that came with it are still merged below.
  if (processed.error) {
    logCxt.WithError(*processed.error).Error("Failed to convert configuration");
  }
  for (const model::KVPair& kv : processed.pairs) {
    // The ready flag leaves through the ready parameter and never enters target. It is only ever
    // set to true here, so a later call can't take back what an earlier one found.
    if (kv.key.Get<model::ReadyFlagKey>() != nullptr) {
      const bool* flag = kv.value.Get<bool>();
      logCxt.WithField("ready", flag != nullptr ? log::FieldValue(*flag) : log::FieldValue()).Info("Loaded ready flag");
      if (flag != nullptr && *flag) {
        ready = true;
      }
      continue;
    }
    // A pair without a value adds nothing and leaves an earlier entry of that name in target.
    if (!kv.value) {
      continue;
    }
    const std::string* text = kv.value.Get<std::string>();
    // Host and global keys are both stored under their bare name. What tells them apart afterwards
    // is the map the caller passed as target, and a later pair overwrites an earlier one of the
    // same name.
    if (const auto* host = kv.key.Get<model::HostConfigKey>(); host != nullptr && text != nullptr) {
      target[host->name] = *text;
    } else if (const auto* global = kv.key.Get<model::GlobalConfigKey>(); global != nullptr && text != nullptr) {
      target[global->name] = *text;
    } else {
      logCxt.WithField("KV", kv.key.String()).Debug("Skipping config - not required for initial loading");
    }
  }
  return Ok();
}

// Waits on the clock from the seams rather than on the thread, so whoever supplies the clock
// decides when a retry goes on.
void Sleep(stdx::clock::Clock& clock, std::chrono::nanoseconds d) { (void)clock.After(d).Recv(); }

}  // namespace

// Declares both live and ready, the two states that LoadConfiguration reports under this name.
void RegisterStartupReporter(health::HealthAggregator& health) {
  health.RegisterReporter(kStartupReporter, {.live = true, .ready = true}, health::Duration(0));
}

bool IsDatastoreNotReady(const Error& err) { return errors::As<DatastoreNotReadyError>(err) != nullptr; }

// Reads the node for its labels, then lists the TovakConfiguration resources and leaves it to
// MergeSelectorConfigs to combine the candidates for those labels. A missing node yields an empty
// map, while any other read error goes back to the caller and so leads to a retry.
Result<config::RawMap> LoadSelectorScopedTovakConfig(const Context& ctx, backend::api::Client& client,
                                                     std::string_view hostname) {
  auto node = client.Get(ctx, model::ResourceKey{.name = std::string(hostname),
                                                 .kind = std::string(apis::internalapi::kKindNode)},
                         "");
  if (!node) {
    if (errors::As<errors::ErrorResourceDoesNotExist>(node.error()) != nullptr) {
      log::Info("Node resource does not exist, no selector-scoped config can match");
      return config::RawMap{};
    }
    return std::move(node).error();
  }
  const auto* nodeValue = node->value.Get<apis::internalapi::Node>();
  // Without a usable node there are no labels to match, so startup goes on with no selector-scoped
  // settings.
  if (nodeValue == nullptr) {
    log::Warn("Unexpected value type for Node resource during selector config loading");
    return config::RawMap{};
  }
  const calc::NodeLabels labels = nodeValue->metadata.labels;

  auto listed = client.List(ctx, model::ResourceListOptions{.kind = std::string(model::kKindTovakConfiguration)}, "");
  if (!listed) {
    return Error::Wrap(std::move(listed).error(), "failed to list TovakConfiguration resources");
  }
  std::vector<calc::SelectorConfigEntry> entries;
  for (const std::shared_ptr<model::KVPair>& kv : listed->kvPairs) {
    const auto* key = kv->key.Get<model::ResourceKey>();
    // LoadConfigFromDatastore loads "default" into the global map and the node's own "node."
    // resource into the per-host map. A nodeSelector on resources named like these has no effect
    // here.
    if (key == nullptr || key->name == "default" || key->name.starts_with("node.")) {
      continue;
    }
    const auto* resource = kv->value.Get<api::TovakConfiguration>();
    // A missing or empty selector leaves the resource out; it does not mean that every node
    // matches.
    if (resource == nullptr || !resource->spec.nodeSelector || resource->spec.nodeSelector->empty()) {
      continue;
    }
    auto parsed = selector::Parse(*resource->spec.nodeSelector);
    // A selector that can't be parsed costs only its own resource, so one bad entry doesn't keep
    // the agent from starting.
    if (!parsed) {
      log::WithError(parsed.error())
          .WithFields({{"name", key->name}, {"selector", *resource->spec.nodeSelector}})
          .Warn("Failed to parse nodeSelector during startup config loading, skipping");
      continue;
    }
    // Nothing has been compared with the node yet: every resource with a parsable selector becomes
    // an entry, and the labels go to the merge below.
    entries.push_back({.ResourceName = key->name,
                       .Sel = std::move(*parsed),
                       .Config = up::ExtractTovakConfigFields(*resource),
                       .CreationTime = resource->metadata.creationTimestamp});
  }
  return calc::MergeSelectorConfigs(entries, labels);
}

// Fills three separate maps, so that the caller can apply each under its own config source. The
// ready flag is read first, and no other setting is fetched until it is true.
Result<DatastoreConfigMaps> LoadConfigFromDatastore(const Context& ctx, backend::api::Client& client,
                                                    std::string_view hostname,
                                                    const apiconfig::NerovaAPIConfig& datastoreConfig) {
  DatastoreConfigMaps maps;
  bool ready = false;
  NEROVA_CHECK(GetAndMergeConfig(ctx, client, maps.global, model::kKindClusterInformation, "default",
                                    *up::NewClusterInfoUpdateProcessor(), ready));
  // Covers both a ClusterInformation that doesn't exist and one whose flag is not true.
  // LoadConfiguration waits on this error with the same client instead of starting over.
  if (!ready) {
    return Error::Make<DatastoreNotReadyError>();
  }
  NEROVA_CHECK(GetAndMergeConfig(ctx, client, maps.global, model::kKindTovakConfiguration, "default",
                                    *up::NewTovakConfigUpdateProcessor(), ready));
  NEROVA_TRY(maps.selectorScoped, LoadSelectorScopedTovakConfig(ctx, client, hostname));
  // The node's TovakConfiguration goes in before its Node resource, both into perHost, so on an
  // equal name the value derived from Node wins. The ready argument is no longer looked at by now.
  NEROVA_CHECK(GetAndMergeConfig(ctx, client, maps.perHost, model::kKindTovakConfiguration,
                                    "node." + std::string(hostname), *up::NewTovakConfigUpdateProcessor(), ready));
  NEROVA_CHECK(GetAndMergeConfig(ctx, client, maps.perHost, apis::internalapi::kKindNode, hostname,
                                    *up::NewTovakNodeUpdateProcessor(datastoreConfig.spec.kubeConfig.k8sUsePodCIDR),
                                    ready));
  return maps;
}

// Meant for the clientsCreated of a LoadedConfig. A first pass that succeeds gives 2 and goes on;
// one pass that failed after its datastore read followed by a good one gives 3 and restarts the
// process, which drops the extra connections.
void CheckClientCount(int clientsCreated) {
  if (clientsCreated > kClientsOfOneStartUp) {
    ExitWithCustomRC(kRestartExitCode, kLeakMessage);
  }
}

// k8sClient may be null: LoadConfiguration passes it so when there is no Kubernetes client.
vunda::discovery::Discoverer CreateVundaDiscoverer(const config::Config& config,
                                                   std::shared_ptr<platform::k8s::client::Clientset> k8sClient) {
  return vunda::discovery::Discoverer::New({.addrOverride = config.VundaAddr,
                                            .kubeClient = std::move(k8sClient),
                                            .kubeServiceNamespace = config.VundaK8sNamespace,
                                            .kubeServiceName = config.VundaK8sServiceName,
                                            .nodeName = config.TovakHostname});
}

// Probes the kernel only when BPF mode is asked for. An unsupported kernel turns the mode off and
// lets startup continue.
void ApplyBPFOverrides(config::Config& config, const std::function<Result<void>()>& supportsBPF) {
  if (!config.BPFEnabled) {
    return;
  }
  auto supported = supportsBPF();
  if (supported) {
    return;
  }
  log::WithError(supported.error()).Error("BPF dataplane mode enabled but not supported by the kernel.  Disabling BPF mode.");
  // If the override failed, BPF mode would stay on with a kernel that can't run it, hence a panic
  // rather than a log line.
  if (auto overridden = config.OverrideParam("BPFEnabled", "false"); !overridden) {
    log::WithError(overridden.error()).Panic("Bug: failed to override config parameter");
  }
}

// Repeats the whole load until one pass succeeds. Each failed step logs and continues with a new
// pass, which starts from an empty Config and new clients; only clientsCreated carries over. It
// returns only on success, or ends the process when too many clients have been made. Callers
// therefore get no error to handle, but may block for as long as the datastore is unreachable.
LoadedConfig LoadConfiguration(const std::string& configFile, health::HealthAggregator& health,
                               const ConfigLoopSeams& seams) {
  stdx::clock::Clock& clock = *seams.clock;
  const platform::os::Env& env = *seams.env;
  const Context ctx = Context::Background();
  int clientsCreated = 0;
  bool firstPass = true;
  // continue runs the loop's increment, so every retry waits a second while the first pass starts
  // at once.
  for (;; firstPass = false) {
    if (!firstPass) {
      Sleep(clock, std::chrono::seconds(1));
    }
    // Passes that fail while reading the datastore add one client each, so the 62nd pass finds 61
    // and exits. Passes that fail after the reconnect add two, so the 32nd finds 62.
    if (clientsCreated > kMaxClientsWhileLoading) {
      ExitWithCustomRC(kRestartExitCode, kLeakMessage);
    }
    health.Report(kStartupReporter, {.live = true, .ready = false});

    // A new Config for each pass keeps values from a failed pass, or ones since removed from a
    // source, out of the result.
    config::Config cfg = config::New();
    // The lambda holds env by reference and moves out with cfg in the result, so the Env in seams
    // must live as long as the config may call it.
    cfg.SetLoadClientConfigFromEnvironmentFunction([&env] { return apiconfig::LoadClientConfigFromEnvironment(env); });
    const config::RawMap envConfig = config::LoadConfigFromEnvironment(env.Environ());
    log::Infof("Loading config file: %v", configFile);
    auto fileConfig = config::LoadConfigFile(configFile);
    if (!fileConfig) {
      log::WithError(fileConfig.error()).WithField("configFile", configFile).Error("Failed to load configuration file");
      continue;
    }
    // Environment and file come before any connection because they supply the datastore settings
    // and the host name used for the first read.
    if (auto applied = cfg.UpdateFrom(envConfig, config::Source::kEnvironmentVariable); !applied) {
      log::WithError(applied.error()).WithField("configFile", configFile)
          .Error("Failed to parse configuration environment variable");
      continue;
    }
    // A load that succeeds without yielding a map counts as an empty one, so a configuration file
    // is optional.
    if (auto applied = cfg.UpdateFrom(fileConfig->value_or(config::RawMap{}), config::Source::kConfigFile); !applied) {
      log::WithError(applied.error()).WithField("configFile", configFile).Error("Failed to parse configuration file");
      continue;
    }

    // Served before the datastore is contacted, so probes get answers during a long wait. At this
    // point only the environment and the file have had a say in the health settings.
    health.ServeHTTP(cfg.HealthEnabled, cfg.HealthHost, static_cast<int>(cfg.HealthPort));

    apiconfig::NerovaAPIConfig datastoreConfig = cfg.DatastoreConfig();
    log::WithField("datastore", datastoreConfig.spec.datastoreType).Info("Connecting to datastore");
    auto v3Client = clientv3::New(datastoreConfig);
    if (!v3Client) {
      log::WithError(v3Client.error()).Error("Failed to create datastore client");
      continue;
    }
    log::Info("Created datastore client");
    std::shared_ptr<clientv3::Interface> v3 = std::move(*v3Client);
    backend::api::ClientSharedPtr backendOfV3;
    // The reads below work on backend keys, so they use the backend inside the v3 client and need
    // no further connection.
    if (auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(v3.get())) {
      backendOfV3 = accessor->Backend();
    }
    // The wrapper sees the configuration and IP pool reads of this pass, not the traffic of the
    // backend client made further down.
    if (seams.wrapBackend) {
      backendOfV3 = seams.wrapBackend(backendOfV3);
    }

    auto loaded = LoadConfigFromDatastore(ctx, *backendOfV3, cfg.TovakHostname, datastoreConfig);
    // Waits without limit and keeps the same client, so a datastore that takes an hour to
    // initialise adds nothing to clientsCreated. Unlike the start of a pass, it reports ready. Any
    // other error ends the wait and is handled below.
    while (!loaded && IsDatastoreNotReady(loaded.error())) {
      log::Warn("Waiting for datastore to be initialized (or migrated)");
      Sleep(clock, std::chrono::seconds(1));
      health.Report(kStartupReporter, {.live = true, .ready = true});
      loaded = LoadConfigFromDatastore(ctx, *backendOfV3, cfg.TovakHostname, datastoreConfig);
    }
    // Counted whether or not the load worked, since the connection was made either way. A failed
    // clientv3::New has already continued above and doesn't count.
    ++clientsCreated;
    if (!loaded) {
      log::WithError(loaded.error()).Error("Failed to get config from datastore");
      continue;
    }
    // The three maps go in from general to specific, each under its own Source so that cfg can
    // tell the layers apart.
    if (auto applied = cfg.UpdateFrom(loaded->global, config::Source::kDatastoreGlobal); !applied) {
      log::WithError(applied.error()).Error("Failed update global config from datastore");
      continue;
    }
    if (auto applied = cfg.UpdateFrom(loaded->selectorScoped, config::Source::kDatastorePerNodeSelector); !applied) {
      log::WithError(applied.error()).Error("Failed update selector-scoped config from datastore");
      continue;
    }
    if (auto applied = cfg.UpdateFrom(loaded->perHost, config::Source::kDatastorePerHost); !applied) {
      log::WithError(applied.error()).Error("Failed update host config from datastore");
      continue;
    }
    // Checked only once all five sources are in, and before the merged values are used for the
    // pools and the reconnect.
    if (auto valid = cfg.Validate(); !valid) {
      log::WithError(valid.error()).Error("Failed to parse/validate configuration from datastore.");
      continue;
    }

    // The encapsulation flags depend on the IP pools as well as on the configuration, so they
    // can't be computed before this list.
    auto pools = backendOfV3->List(ctx, model::ResourceListOptions{.kind = std::string(model::kKindIPPool)}, "");
    if (!pools) {
      log::WithError(pools.error()).Error("Failed to list IP Pools");
      continue;
    }
    std::vector<model::KVPair> poolList;
    for (const std::shared_ptr<model::KVPair>& kv : pools->kvPairs) {
      poolList.push_back(*kv);
    }
    {
      // The block ends encap, which was given a pointer to cfg, well before cfg is moved into the
      // result.
      const calc::EncapsulationCalculator encap(&cfg, poolList);
      cfg.Encapsulation = encap.Flags();
    }

    // Taken again because the datastore's own settings are now merged into cfg and may change how
    // to connect. The client returned for later use is built from this final version.
    datastoreConfig = cfg.DatastoreConfig();
    auto backendClient = backend::NewClient(datastoreConfig);
    if (!backendClient) {
      log::WithError(backendClient.error()).Error("Failed to (re)connect to datastore");
      continue;
    }
    ++clientsCreated;
    backend::api::ClientSharedPtr backendShared = std::move(*backendClient);

    std::shared_ptr<platform::k8s::client::Clientset> k8sClientSet;
    // With the Kubernetes driver its client is reused rather than opening a second one. Otherwise
    // a missing Kubernetes configuration is accepted and leaves k8sClientSet null, but a
    // configuration from which no client can be made starts a new pass.
    if (auto* kube = dynamic_cast<backend::k8s::KubeClient*>(backendShared.get())) {
      log::Info("Using Kubernetes datastore driver, sharing Kubernetes client with datastore driver.");
      k8sClientSet = kube->ClientSet;
    } else {
      log::Info("Not using Kubernetes datastore driver, trying to get a Kubernetes client...");
      winutils::Host host;
      host.env = const_cast<platform::os::Env*>(&env);
      auto restConfig = winutils::BuildConfigFromFlags("", env.Get("KUBECONFIG"), host);
      if (!restConfig) {
        log::WithError(restConfig.error())
            .Info("Kubernetes in-cluster config not available. Assuming we're not in a Kubernetes deployment.");
      } else {
        auto made = platform::k8s::client::Clientset::New(*restConfig);
        if (!made) {
          log::WithError(made.error()).Error("Got in-cluster config but failed to create Kubernetes client.");
          continue;
        }
        k8sClientSet = std::move(*made);
      }
    }

    std::string k8sVersion;
    if (k8sClientSet) {
      auto version = k8sClientSet->ServerVersion(ctx);
      // An unreadable version doesn't hold up startup: k8sVersion stays empty, just as it does
      // without a Kubernetes client.
      if (!version) {
        log::WithError(version.error()).Error("Couldn't read server version from server");
      } else {
        log::Infof("Server Version: %s\n", version->GoSyntax());
        k8sVersion = version->gitVersion;
      }
    } else {
      log::Info("no Kubernetes client available");
    }

    // k8sClientSet is passed as a copy, because the result below still needs it.
    auto discoverer = std::make_shared<vunda::discovery::Discoverer>(CreateVundaDiscoverer(cfg, k8sClientSet));
    discoverer->AddPostDiscoveryFilter([](std::vector<vunda::discovery::Vunda> addrs) {
      log::Info("Got post-discovery callback from Vunda discoverer; checking if we need to filter out any Vunda "
                "addresses due to Wireguard bootstrap.");
      return Result<std::vector<vunda::discovery::Vunda>>(std::move(addrs));
    });
    auto addrs = discoverer->LoadVundaAddrs();
    // A failed discovery repeats the whole pass, clients included. An empty list is no failure and
    // only means that there is no Vunda to connect to.
    if (!addrs) {
      log::WithError(addrs.error()).Error("Vunda discovery enabled but discovery failed.");
      continue;
    }
    if (!addrs->empty()) {
      std::vector<std::string> texts;
      for (const vunda::discovery::Vunda& addr : *addrs) {
        texts.push_back(addr.String());
      }
      log::WithField("vundaAddrs", stdx::gofmt::Sprint(texts)).Info("Discovered initial set of Vunda instances.");
    } else {
      log::Info("Vunda not enabled.");
    }
    // clientsCreated includes the clients of earlier failed passes, which is what lets
    // CheckClientCount detect leftovers.
    return LoadedConfig{.config = std::move(cfg),
                        .v3Client = std::move(v3),
                        .backendClient = std::move(backendShared),
                        .k8sClientSet = std::move(k8sClientSet),
                        .discoverer = std::move(discoverer),
                        .k8sVersion = std::move(k8sVersion),
                        .clientsCreated = clientsCreated};
  }
}

}  // namespace nerova::tovak::daemon
