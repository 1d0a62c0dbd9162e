// The Kubernetes backend: its registry of per-kind clients and the routing over it.

// The model's headers name the API records as api::, so they come before lib/backend/api.
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"

#include "lib/backend/k8s/kube_client.h"

#include "lib/apis/internalapi/ipam.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/k8s/resources/ipam_clients.h"
#include "lib/backend/k8s/resources/native_clients.h"
#include "lib/backend/k8s/resources/node_client.h"
#include "lib/backend/k8s/resources/workload_endpoint.h"
#include "lib/errors/errors.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace nerova::backend::k8s {

namespace log = platform::log;
namespace client = platform::k8s::client;

namespace {

// The name of the list options' type, as "model.BlockListOptions".
std::string ListTypeName(const model::ListInterface& list) {
  // type_info gives the ABI's mangled name, which would be unreadable in the debug lines of List
  // and Watch, so it is demangled first.
  const char* mangled = list.Type().name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // When demangling fails the mangled name is used instead, so the log line still identifies the
  // type. The text is copied into the string here because the buffer is released on the next line.
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  // __cxa_demangle allocates its result with malloc, so the caller has to release it with free. On
  // failure the pointer is null, which free accepts.
  std::free(demangled);
  // Everything up to the last "::" is replaced by "model.", whatever the namespace was: a name
  // ending in "::model::BlockListOptions" becomes "model.BlockListOptions". A name without "::" is
  // returned unchanged.
  if (const auto colons = name.rfind("::"); colons != std::string::npos) {
    name = "model." + name.substr(colons + 2);
  }
  return name;
}

// The refusal of an operation that no per-kind client serves.
Error NotSupported(std::string_view logName, std::string_view operation, errors::AnyValue identifier,
                   log::Level level = log::Level::kDebug) {
  log::StandardLogger().NewEntry().Log(
      level, stdx::gofmt::Sprintf("Attempt to '%s' using kubernetes backend is not supported.", logName),
      log::SourceLocation::current());
  // The identifier is a key or list options, held as an AnyValue so that one error type serves
  // both the key operations and List and Watch.
  return Error::Make<errors::ErrorOperationNotSupported>(std::string(operation), std::move(identifier));
}

}  // namespace

// Leaves the registry empty. Registration is private and done by NewWithOptions, so a client built
// directly through this constructor refuses every operation that needs a per-kind client.
KubeClient::KubeClient(std::shared_ptr<client::Clientset> clientSet) : ClientSet(std::move(clientSet)) {}

KubeClient::~KubeClient() = default;

void KubeClient::RegisterResourceClient(std::type_index keyType, std::optional<std::type_index> listType,
                                        std::string kind, std::shared_ptr<K8sResourceClient> client) {
  // ResourceKey is one type shared by many kinds, so a type index could not tell their clients
  // apart; the kind string is the index instead. The list type is ignored in this branch, because
  // ClientFromList sends ResourceListOptions to the same map. Registering a kind a second time
  // replaces its client.
  if (keyType == std::type_index(typeid(model::ResourceKey))) {
    clientsByResourceKind_[std::move(kind)] = std::move(client);
    return;
  }
  // Copied, not moved, because the same client may go into the list map below; both entries then
  // share one object.
  clientsByKeyType_[keyType] = client;
  // Without a list type the client serves key operations only, and List and Watch find nothing for
  // it. The IPAM configuration is registered this way.
  if (listType) {
    clientsByListType_[*listType] = std::move(client);
  }
}

K8sResourceClient* KubeClient::GetResourceClientFromResourceKind(std::string_view kind) const {
  // The map is keyed by std::string, so the view is turned into one for the lookup. Using find
  // rather than operator[] keeps an unknown kind from adding an empty entry, which matters because
  // concurrent operations read this map without a lock.
  const auto it = clientsByResourceKind_.find(std::string(kind));
  // The pointer is borrowed: the registry keeps ownership, so it is valid only as long as this
  // KubeClient.
  return it == clientsByResourceKind_.end() ? nullptr : it->second.get();
}

K8sResourceClient* KubeClient::ClientFromKey(const model::Key& key) const {
  // This test has to come first, since ResourceKey is never entered in the type map. An
  // unregistered kind yields null straight away, with no second attempt by type.
  if (const auto* resourceKey = key.Get<model::ResourceKey>()) {
    return GetResourceClientFromResourceKind(resourceKey->kind);
  }
  const auto it = clientsByKeyType_.find(key.Type());
  return it == clientsByKeyType_.end() ? nullptr : it->second.get();
}

K8sResourceClient* KubeClient::ClientFromList(const model::ListInterface& list) const {
  // Same split as in ClientFromKey: the generic options go by kind, others by type.
  // BlockListOptions, for example, reaches the client that also serves BlockKey.
  if (const auto* options = list.Get<model::ResourceListOptions>()) {
    return GetResourceClientFromResourceKind(options->kind);
  }
  const auto it = clientsByListType_.find(list.Type());
  return it == clientsByListType_.end() ? nullptr : it->second.get();
}

Result<model::KVPair> KubeClient::Create(const Context& ctx, model::KVPair& kv) {
  log::Debugf("Performing 'Create' for %s", kv.key);
  K8sResourceClient* client = ClientFromKey(kv.key);
  if (client == nullptr) {
    return NotSupported("Create", "Create", kv.key);
  }
  return client->Create(ctx, kv);
}

Result<model::KVPair> KubeClient::Update(const Context& ctx, model::KVPair& kv) {
  log::Debugf("Performing 'Update' for %s", kv.key);
  K8sResourceClient* client = ClientFromKey(kv.key);
  if (client == nullptr) {
    return NotSupported("Update", "Update", kv.key);
  }
  return client->Update(ctx, kv);
}

Result<model::KVPair> KubeClient::UpdateStatus(const Context& ctx, model::KVPair& kv) {
  log::Debugf("Performing 'UpdateStatus' for %s", kv.key);
  K8sResourceClient* client = ClientFromKey(kv.key);
  if (client == nullptr) {
    return NotSupported("UpdateStatus", "UpdateStatus", kv.key);
  }
  // Only clients derived from CustomResourceClient have a status write, and K8sResourceClient
  // pointers don't show which those are, hence the runtime cast. The IPAM block client, for one,
  // takes the plain Update below.
  if (auto* withStatus = dynamic_cast<resources::CustomResourceClient*>(client)) {
    return withStatus->UpdateStatus(ctx, kv);
  }
  return client->Update(ctx, kv);
}

Result<model::KVPair> KubeClient::Apply(const Context& ctx, model::KVPair& kv) {
  log::WithField("Key", kv.key.String()).Debug("Apply Kubernetes resource");
  // The create carries only the key and the value: no revision, UID or time to live.
  model::KVPair fresh{.key = kv.key, .value = kv.value};
  // Creating first avoids a read to learn whether the object exists. A key that no client serves
  // also fails here, with the not-supported error, and is returned below without an update.
  Result<model::KVPair> created = Create(ctx, fresh);
  if (created) {
    return created;
  }
  // Only "already exists" leads on to the update; any other failure is final, since it does not
  // show that there is an object to update.
  if (errors::As<errors::ErrorResourceAlreadyExists>(created.error()) == nullptr) {
    log::WithError(created.error()).Debug("Error applying resource (using Create)");
    return created;
  }
  // Sends the caller's pair, not the stripped one, so that its revision reaches the per-kind
  // client. The two steps are not atomic: if the object changes or disappears in between, the
  // update's own result is returned and nothing is retried.
  Result<model::KVPair> updated = Update(ctx, kv);
  if (!updated) {
    log::WithError(updated.error()).Debug("Error applying resource (using Update)");
  }
  return updated;
}

Result<model::KVPair> KubeClient::DeleteKVP(const Context& ctx, model::KVPair& kv) {
  log::Debugf("Performing 'DeleteKVP' for %+v", kv.key);
  K8sResourceClient* client = ClientFromKey(kv.key);
  if (client == nullptr) {
    return NotSupported("DeleteKVP", "Delete", kv.key);
  }
  return client->DeleteKVP(ctx, kv);
}

Result<model::KVPair> KubeClient::Delete(const Context& ctx, const model::Key& key, std::string_view revision) {
  log::Debugf("Performing 'Delete' for %+v", key);
  K8sResourceClient* client = ClientFromKey(key);
  if (client == nullptr) {
    return NotSupported("Delete", "Delete", key);
  }
  // The last argument is the UID. With none given, an object deleted and recreated under the same
  // name is not told apart by UID; callers who need that use DeleteKVP.
  return client->Delete(ctx, key, revision, std::nullopt);
}

Result<model::KVPair> KubeClient::Get(const Context& ctx, const model::Key& key, std::string_view revision) {
  log::Debugf("Performing 'Get' for %+v %v", key, revision);
  K8sResourceClient* client = ClientFromKey(key);
  if (client == nullptr) {
    return NotSupported("Get", "Get", key);
  }
  return client->Get(ctx, key, revision);
}

Result<model::KVPairList> KubeClient::List(const Context& ctx, const model::ListInterface& list,
                                           std::string_view revision) {
  log::Debugf("Performing 'List' for %+v %v", list, ListTypeName(list));
  K8sResourceClient* client = ClientFromList(list);
  if (client == nullptr) {
    return NotSupported("List", "List", list, log::Level::kInfo);
  }
  return client->List(ctx, list, revision);
}

Result<api::WatchPtr> KubeClient::Watch(const Context& ctx, const model::ListInterface& list,
                                        const api::WatchOptions& options) {
  log::Debugf("Performing 'Watch' for %+v %v", list, ListTypeName(list));
  K8sResourceClient* client = ClientFromList(list);
  if (client == nullptr) {
    return NotSupported("Watch", "Watch", list);
  }
  return client->Watch(ctx, list, options);
}

Result<void> KubeClient::EnsureInitialized() { return Ok(); }

Result<void> KubeClient::Close() {
  log::Debug("Closing client - NOOP");
  return Ok();
}

Result<std::unique_ptr<KubeClient>> NewWithOptions(std::shared_ptr<client::Clientset> clientSet,
                                                   RestClientPtr restClient, BackingAPIGroup group, bool usePodCIDR,
                                                   std::optional<client::ClusterNetworkPolicyClient>
                                                       clusterNetworkPolicyClient,
                                                   LiveMigrationProvider liveMigrationProvider) {
  // All arguments are checked before anything is built, so a failed call leaves no partly filled
  // registry. With both clients null, this error is the one reported.
  if (clientSet == nullptr) {
    return Error::New("a ClientSet is required");
  }
  if (restClient == nullptr) {
    return Error::New("a RESTClient is required");
  }
  // Near misses are refused too: "v3" alone or "Crd.Nerova.dev/v1" fails here.
  if (!group.IsV1() && !group.IsV3()) {
    return Error::New(stdx::gofmt::Sprintf("group must be %s or %s, got %q", BackingAPIGroup::V1().String(),
                              BackingAPIGroup::V3().String(), group.String()));
  }
  // Passes a copy of the pointer, because the clients of native objects below need the client set
  // as well.
  auto kube = std::make_unique<KubeClient>(clientSet);
  const std::type_index resourceKey(typeid(model::ResourceKey));
  const std::type_index resourceList(typeid(model::ResourceListOptions));
  auto byKind = [&](std::string_view kind, K8sResourceClientPtr client) {
    kube->RegisterResourceClient(resourceKey, resourceList, std::string(kind), std::move(client));
  };
  namespace r = resources;
  byKind(model::kKindIPPool, r::NewIPPoolClient(restClient, group));
  byKind(model::kKindIPReservation, r::NewIPReservationClient(restClient, group));
  byKind(model::kKindGlobalNetworkPolicy, r::NewGlobalNetworkPolicyClient(restClient, group));
  byKind(model::kKindStagedGlobalNetworkPolicy, r::NewStagedGlobalNetworkPolicyClient(restClient, group));
  byKind(model::kKindGlobalNetworkSet, r::NewGlobalNetworkSetClient(restClient, group));
  byKind(model::kKindNetworkPolicy, r::NewNetworkPolicyClient(restClient, group));
  byKind(model::kKindStagedNetworkPolicy, r::NewStagedNetworkPolicyClient(restClient, group));
  byKind(model::kKindStagedKubernetesNetworkPolicy, r::NewStagedKubernetesNetworkPolicyClient(restClient, group));
  byKind(model::kKindNetworkSet, r::NewNetworkSetClient(restClient, group));
  byKind(model::kKindTier, r::NewTierClient(restClient, group));
  byKind(model::kKindBGPPeer, r::NewBGPPeerClient(restClient, group));
  byKind(model::kKindBGPConfiguration, r::NewBGPConfigClient(restClient, group));
  byKind(model::kKindTovakConfiguration, r::NewTovakConfigClient(restClient, group));
  byKind(model::kKindClusterInformation, r::NewClusterInfoClient(restClient, group));
  byKind(model::kKindHostEndpoint, r::NewHostEndpointClient(restClient, group));
  byKind(model::kKindKubeControllersConfiguration, r::NewKubeControllersConfigClient(restClient, group));
  byKind(model::kKindNerovaNodeStatus, r::NewNerovaNodeStatusClient(restClient, group));
  // Block affinities have two routes: this one, by kind, is present in either mode, while the
  // BlockAffinityKey route below depends on usePodCIDR. The IPAM configuration is split the same
  // way.
  byKind(apis::internalapi::kKindBlockAffinity, r::NewBlockAffinityClientV3(restClient, group));
  byKind(model::kKindBGPFilter, r::NewBGPFilterClient(restClient, group));
  byKind(model::kKindIPAMConfiguration, r::NewIPAMConfigClientV3(restClient, group));
  // With usePodCIDR on, these key and list types stay unregistered, so operations on them return
  // ErrorOperationNotSupported.
  if (!usePodCIDR) {
    // The kind is empty here and in the next three calls because RegisterResourceClient reads it
    // only for ResourceKey.
    kube->RegisterResourceClient(typeid(model::BlockAffinityKey), std::type_index(typeid(model::BlockAffinityListOptions)),
                                 "", r::NewBlockAffinityClientV1(restClient, group));
    kube->RegisterResourceClient(typeid(model::IPAMConfigKey), std::nullopt, "",
                                 r::NewIPAMConfigClientV1(restClient, group));
    kube->RegisterResourceClient(typeid(model::BlockKey), std::type_index(typeid(model::BlockListOptions)), "",
                                 r::NewIPAMBlockClient(restClient, group));
    kube->RegisterResourceClient(typeid(model::IPAMHandleKey), std::type_index(typeid(model::IPAMHandleListOptions)),
                                 "", r::NewIPAMHandleClient(restClient, group));
  }
  // From here on the clients work through the client set instead of the group's REST client, so
  // they do not take the backing group.
  byKind(model::kKindKubernetesService, r::NewServiceClient(clientSet));
  byKind(model::kKindKubernetesEndpointSlice, r::NewKubernetesEndpointSliceClient(clientSet));
  byKind(apis::internalapi::kKindWorkloadEndpoint, r::NewWorkloadEndpointClient(clientSet));
  byKind(apis::internalapi::kKindNode, r::NewNodeClient(clientSet, usePodCIDR));
  byKind(model::kKindProfile, r::NewProfileClient(clientSet));
  byKind(model::kKindKubernetesNetworkPolicy, r::NewKubernetesNetworkPolicyClient(clientSet));
  // An empty std::function tests false, so by default the kind is not registered and its
  // operations are refused as unsupported.
  if (liveMigrationProvider) {
    byKind(apis::internalapi::kKindLiveMigration, r::NewLiveMigrationClient(r::VMIMClientsOf(std::move(liveMigrationProvider))));
  }
  if (clusterNetworkPolicyClient) {
    byKind(model::kKindKubernetesClusterNetworkPolicy,
           r::NewKubernetesClusterNetworkPolicyClient(std::move(*clusterNetworkPolicyClient)));
  }
  return kube;
}

}  // namespace nerova::backend::k8s
