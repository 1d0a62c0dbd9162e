#pragma once
// confd/pkg/run/run.h: the template daemon's run loop.
//
//   Run             the daemon as the confd command runs it: SIGINT and SIGTERM into a
//                   context, the clients, then the loop; ends the process
//   RunWithContext  the loop proper, for callers that have their clients: the cache, then one
//                   render pass or the watch processor until the context ends
//   CreateClients   the resource client, the Kubernetes client (none without a usable
//                   configuration) and the datastore configuration
//
//   config::Config config = ...;
//   NEROVA_TRY_VOID(RunWithContext(ctx, config, resources, nullptr, config.vunda, {.datastore = spec}));

#include "confd/pkg/config/config.h"
#include "confd/pkg/store/store.h"
#include "lib/apiconfig/config.h"
#include "lib/clientv3/client.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/client/clientset.h"
#include "vunda/pkg/syncclientutils/syncclientutils.h"

#include <memory>

namespace nerova::confd::run {

struct RunOptions {
  /// The datastore client configuration's spec.
  apiconfig::NerovaAPIConfigSpec datastore{};
  /// Used instead of building the datastore cache when set.
  std::shared_ptr<store::StoreClient> storeClient{};
};

/// The clients Run hands to RunWithContext.
struct Clients {
  std::shared_ptr<clientv3::Interface> resources;
  /// None without a usable Kubernetes configuration.
  std::shared_ptr<platform::k8s::client::Clientset> kubernetes;
  apiconfig::NerovaAPIConfig datastore;
};

/// The datastore configuration from config.nerovaConfig ("" reads the environment), the
/// resource client, then the Kubernetes client from KUBECONFIG or the in-cluster configuration.
/// Errors: "loading nerova client config: %w", "creating nerova client: %w"; a Kubernetes
/// client that cannot be built is logged and left out.
Result<Clients> CreateClients(const config::Config& config);

/// Runs the daemon until its one pass ends or ctx ends. Continuous mode returns no error once
/// the watch processor has stopped; one-time mode returns "processing templates: %w" when a
/// resource failed. The store client is stopped on the way out. kubernetes is for the cache's
/// secret look-ups once its construction takes one.
Result<void> RunWithContext(const Context& ctx, const config::Config& config,
                            std::shared_ptr<clientv3::Interface> resources,
                            std::shared_ptr<platform::k8s::client::Clientset> kubernetes,
                            const vunda::syncclientutils::VundaConfig& vunda, RunOptions options);

/// The confd command: ends the process with 0 when the run loop returns no error, through a
/// fatal log (1) otherwise.
[[noreturn]] void Run(const config::Config& config);

}  // namespace nerova::confd::run
