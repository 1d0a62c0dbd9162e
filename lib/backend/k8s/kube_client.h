#pragma once
// lib/backend/k8s/kube_client.h: the Kubernetes datastore backend.
//
//   KubeClient                 api::StatusClient over a Kubernetes API server: every operation goes
//                              to the per-kind client registered for its key or list options
//   NewWithOptions             the backend over a client set, the REST client of the backing
//                              group and the optional clients of cluster network policies and
//                              live migrations
//   LiveMigrationProvider      a namespace's client of virtual-machine-instance migrations
//
//   NEROVA_TRY(auto clients, client::Clientset::New(restConfig, {.qps = 50, .burst = 100}));
//   NEROVA_TRY(auto backend, NewWithOptions(clients, clients->RestFor("crd.nerova.dev", "v1"),
//                                           BackingAPIGroup::V1(), /*usePodCIDR=*/false));
//   NEROVA_TRY(model::KVPair pool, backend->Get(ctx, model::ResourceKey{.name = "p1", .kind = "IPPool"}, ""));
//
// Routing. A ResourceKey, and ResourceListOptions, go by their kind to the client registered
// under that kind; every other key or list options by its type. The IPAM stores (block
// affinities, blocks and handles by key and list type, the IPAM configuration by key only) are
// registered only while the system's own IPAM is in use (usePodCIDR off). An operation nothing
// serves fails with ErrorOperationNotSupported naming the operation ("Delete" for DeleteKVP too)
// and the key or list options; the refusal is logged at debug level, for List at info level.
// Errors of the per-kind clients come back unchanged.
//
// Registered kinds, in order: IPPool, IPReservation, GlobalNetworkPolicy,
// StagedGlobalNetworkPolicy, GlobalNetworkSet, NetworkPolicy, StagedNetworkPolicy,
// StagedKubernetesNetworkPolicy, NetworkSet, Tier, BGPPeer, BGPConfiguration,
// TovakConfiguration, ClusterInformation, HostEndpoint, KubeControllersConfiguration,
// NerovaNodeStatus, BlockAffinity, BGPFilter, IPAMConfiguration (the custom resources of the
// backing group), then the IPAM stores, then the kinds read from native objects through the
// client set: KubernetesService, KubernetesEndpointSlice, WorkloadEndpoint (pods), Node,
// Profile (namespaces and service accounts), KubernetesNetworkPolicy, and, when their clients
// are given, LiveMigration and KubernetesClusterNetworkPolicy.
//
// The registry is filled by NewWithOptions and only read afterwards, so the operations serve
// any number of tasks at once without a lock. Close releases nothing: a closed client keeps
// working. The client must outlive the watches it hands out.

#include "lib/backend/api/client.h"
#include "lib/backend/api/watch.h"
#include "lib/backend/k8s/resources/custom_resource_client.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/k8s/resources/resource_client.h"
#include "lib/backend/model/key.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/clusternetworkpolicy/cluster_network_policy.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace nerova::backend::k8s {

using resources::BackingAPIGroup;
using resources::K8sResourceClient;
using resources::K8sResourceClientPtr;
using resources::RestClientPtr;

/// The limits of KubeClient::Clean.
struct CleanOptions {
  /// The time the whole clean-up may take.
  std::chrono::milliseconds budget = std::chrono::seconds(120);
  /// Tasks that list, and tasks that delete, at once: max(1, processors / 2); 0 counts the
  /// processors the process may run on.
  int processors = 0;
};

/// The client of virtual-machine-instance migrations in one namespace.
using LiveMigrationProvider =
    std::function<platform::k8s::client::VirtualMachineInstanceMigrationClient(std::string_view namespaceName)>;

/// The Kubernetes backend (see the file comment).
class KubeClient final : public api::StatusClient {
 public:
  /// The typed clients of the API server, for components that reuse the backend's connection.
  std::shared_ptr<platform::k8s::client::Clientset> ClientSet;

  explicit KubeClient(std::shared_ptr<platform::k8s::client::Clientset> clientSet);
  ~KubeClient() override;
  KubeClient(const KubeClient&) = delete;
  KubeClient& operator=(const KubeClient&) = delete;

  // api::Client
  /// Creates a pair of the key and value alone; when the object already exists, updates it
  /// with the whole pair, so the caller's revision decides (a stale one gives the conflict).
  Result<model::KVPair> Apply(const Context& ctx, model::KVPair& kv) override;
  /// Removes every object of the system's kinds (but the tiers "default", "kube-admin" and
  /// "kube-baseline"), the IPAM blocks, affinities and handles, the BGP settings of every node
  /// and the IPAM configuration, within 120 seconds. Best effort: failures are logged and retried
  /// up to twenty passes, and the call always succeeds.
  Result<void> Clean() override;
  /// Clean within options' limits.
  Result<void> Clean(const CleanOptions& options);
  /// Logs and does nothing.
  Result<void> Close() override;
  Result<model::KVPair> Create(const Context& ctx, model::KVPair& kv) override;
  /// Deletes without a UID precondition.
  Result<model::KVPair> Delete(const Context& ctx, const model::Key& key, std::string_view revision) override;
  /// Deletes with the pair's revision and UID as the per-kind client uses them.
  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override;
  /// Does nothing.
  Result<void> EnsureInitialized() override;
  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) override;
  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override;
  Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) override;
  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& options) override;

  // api::StatusClient
  /// The per-kind client's status update where it has one (the custom-resource clients), else
  /// its Update.
  Result<model::KVPair> UpdateStatus(const Context& ctx, model::KVPair& kv) override;

  /// The client registered under kind, or null.
  K8sResourceClient* GetResourceClientFromResourceKind(std::string_view kind) const;

 private:
  friend Result<std::unique_ptr<KubeClient>> NewWithOptions(
      std::shared_ptr<platform::k8s::client::Clientset>, RestClientPtr, BackingAPIGroup, bool,
      std::optional<platform::k8s::client::ClusterNetworkPolicyClient>, LiveMigrationProvider);

  // Registers client under kind when keyType is that of ResourceKey, otherwise under keyType
  // and, when given, listType.
  void RegisterResourceClient(std::type_index keyType, std::optional<std::type_index> listType, std::string kind,
                              std::shared_ptr<K8sResourceClient> client);
  K8sResourceClient* ClientFromKey(const model::Key& key) const;
  K8sResourceClient* ClientFromList(const model::ListInterface& list) const;

  std::unordered_map<std::string, std::shared_ptr<K8sResourceClient>> clientsByResourceKind_;
  std::unordered_map<std::type_index, std::shared_ptr<K8sResourceClient>> clientsByKeyType_;
  std::unordered_map<std::type_index, std::shared_ptr<K8sResourceClient>> clientsByListType_;
};

/// The backend over clientSet and restClient (the REST client of group, which must be exactly
/// BackingAPIGroup::V1() or V3()). The cluster network-policy client and the live-migration
/// provider are optional. Fails with "a ClientSet is required", "a RESTClient is required" or
/// "group must be crd.nerova.dev/v1 or nerova.dev/v3, got "<group>"".
Result<std::unique_ptr<KubeClient>> NewWithOptions(
    std::shared_ptr<platform::k8s::client::Clientset> clientSet, RestClientPtr restClient, BackingAPIGroup group,
    bool usePodCIDR,
    std::optional<platform::k8s::client::ClusterNetworkPolicyClient> clusterNetworkPolicyClient = std::nullopt,
    LiveMigrationProvider liveMigrationProvider = nullptr);

}  // namespace nerova::backend::k8s
