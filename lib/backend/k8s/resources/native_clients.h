#pragma once
// lib/backend/k8s/resources/native_clients.h: the per-kind clients of the kinds the Kubernetes
// backend presents from native Kubernetes and KubeVirt objects rather than storing them.
//
//   constructor                                kind                            read from
//   NewServiceClient                           KubernetesService               services
//   NewKubernetesEndpointSliceClient           KubernetesEndpointSlice         endpoint slices
//   NewKubernetesNetworkPolicyClient           KubernetesNetworkPolicy         network policies
//   NewKubernetesClusterNetworkPolicyClient    KubernetesClusterNetworkPolicy  cluster network policies
//   NewNodeClient                              Node                            nodes (node_client.h)
//   NewProfileClient                           Profile                         namespaces, service accounts
//   NewLiveMigrationClient                     LiveMigration                   VM instance migrations
//
//   auto services = NewServiceClient(clientset);
//   NEROVA_TRY(model::KVPair svc, services->Get(ctx, model::ResourceKey{.name = "web",
//                                  .namespaceName = "shop", .kind = "KubernetesService"}, ""));
//   auto migrations = NewLiveMigrationClient(VMIMClientsOf(clientset));
//
// Every client but the node client is read-only: Create, Update, Delete and DeleteKVP give
// errors::ErrorOperationNotSupported naming the operation and the key, and send nothing. Which
// reads each offers:
//   services          Get by namespace and name; List and Watch of one namespace or all
//                     ("" is all), narrowed to one name when the options carry it
//   endpoint slices   List and Watch of every slice of every namespace, whatever the options'
//                     name and namespace; Get is refused
//   network policies  List and Watch of every policy of every namespace (the cluster client:
//   cluster policies  of every cluster policy), whatever the options' name and namespace; Get
//                     is refused. A policy some of whose rules did not convert comes as its pair
//                     with the other rules, in a list and in a watch alike; a cluster policy
//                     that is malformed as a whole comes as a pair without a value
//   profiles          see the profile client below
//   migrations        Get, List and Watch of one namespace or all; only active migrations have
//                     a value (ConvertVMIMToLiveMigration in live_migration.h)
// A list's label selector is applied by the paged listing (paged_list.h); watches ignore it.
// Failures of the API server come back mapped by K8sErrorToNerova, with the key for a Get and
// the list options for a List or Watch.
//
// Profiles. The profile of namespace N is "kns.N", that of service account A of namespace N is
// "ksa.N.A", and the built-in "projectnerova-default-allow" allows everything both ways at
// revision "1", served without asking Kubernetes. A profile's revision joins the namespace's and
// the service account's resource versions as "ns/sa"; a namespace profile's pair carries "ns/",
// a service account's "/sa". Get reads the one object at its side's part of the revision; List
// gives the default-allow pair (without a name only), the namespace profiles, then the
// service-account profiles, at the revision of both lists joined, reading only the side a
// named profile lives on. Watch joins a watch of each side into one stream (profile_watcher.h).
//
// The clients keep no state between calls and serve any number of tasks at once; each must
// outlive the watches it hands out.

#include "lib/backend/k8s/resources/resource_client.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/watch.h"
#include "platform/k8s/meta/options.h"

#include <functional>
#include <memory>
#include <string_view>

// The converter and the migration records are declared only: the clients' own files and their
// callers that build a converter or read a migration include them.
namespace nerova::platform::k8s::kubevirt {
struct VirtualMachineInstanceMigration;
struct VirtualMachineInstanceMigrationList;
}  // namespace nerova::platform::k8s::kubevirt

namespace nerova::backend::k8s::conversion {
class Converter;
using ConverterPtr = std::shared_ptr<const Converter>;
}  // namespace nerova::backend::k8s::conversion

namespace nerova::backend::k8s::resources {

/// The clientset the native-object clients read through.
using ClientsetPtr = std::shared_ptr<const platform::k8s::client::Clientset>;

/// Each constructor converts with converter, the default conversions (conversion::NewConverter)
/// when none is given.
K8sResourceClientPtr NewServiceClient(ClientsetPtr clientset, conversion::ConverterPtr converter = nullptr);
K8sResourceClientPtr NewKubernetesEndpointSliceClient(ClientsetPtr clientset,
                                                      conversion::ConverterPtr converter = nullptr);
K8sResourceClientPtr NewKubernetesNetworkPolicyClient(ClientsetPtr clientset,
                                                      conversion::ConverterPtr converter = nullptr);
/// Over the clientset's client of the cluster network-policy API, or over policies.
K8sResourceClientPtr NewKubernetesClusterNetworkPolicyClient(ClientsetPtr clientset,
                                                             conversion::ConverterPtr converter = nullptr);
K8sResourceClientPtr NewKubernetesClusterNetworkPolicyClient(platform::k8s::client::ClusterNetworkPolicyClient policies,
                                                             conversion::ConverterPtr converter = nullptr);
K8sResourceClientPtr NewProfileClient(ClientsetPtr clientset, conversion::ConverterPtr converter = nullptr);

/// The migrations of one namespace (or, made for "", of all), as the KubeVirt API serves them.
class VMIMClient {
 public:
  virtual ~VMIMClient() = default;
  virtual Result<platform::k8s::kubevirt::VirtualMachineInstanceMigration> Get(
      const Context& ctx, std::string_view name, const platform::k8s::meta::GetOptions& options) const = 0;
  virtual Result<platform::k8s::kubevirt::VirtualMachineInstanceMigrationList> List(
      const Context& ctx, const platform::k8s::client::ListOptions& options) const = 0;
  virtual Result<platform::k8s::client::WatchPtr> Watch(const Context& ctx,
                                                        const platform::k8s::client::ListOptions& options) const = 0;
};
using VMIMClientPtr = std::shared_ptr<const VMIMClient>;
/// The migration client of a namespace ("" for all namespaces).
using VMIMClientProvider = std::function<VMIMClientPtr(std::string_view namespaceName)>;

/// The provider over clientset's KubeVirt API, or over typed migration clients by namespace.
VMIMClientProvider VMIMClientsOf(ClientsetPtr clientset);
VMIMClientProvider VMIMClientsOf(
    std::function<platform::k8s::client::VirtualMachineInstanceMigrationClient(std::string_view namespaceName)>
        migrations);

/// The live-migration client over the migrations provider gives.
K8sResourceClientPtr NewLiveMigrationClient(VMIMClientProvider provider);

}  // namespace nerova::backend::k8s::resources
