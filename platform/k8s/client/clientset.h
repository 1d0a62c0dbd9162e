#pragma once
// platform/k8s/client/clientset.h: typed clients of the native kinds on one connection.
//
//   Clientset       one transport, one rate limiter, a REST client per API group/version, and
//                   a typed client per kind; discovery and token requests
//   ClientOptions   QPS and burst of the rate limiter, user agent, curl options
//
//   NEROVA_TRY(auto clients, Clientset::New(restConfig, {.qps = 50, .burst = 100}));
//   NEROVA_TRY(auto node, clients->Nodes().GetRaw(ctx, "node-1"));
//   NEROVA_TRY(auto pods, clients->Pods("").List(ctx, {.fieldSelector = "spec.nodeName=node-1"}));
//   auto ippools = clients->RestFor("crd.nerova.dev", "v1");   // custom resources
//
// Typed clients are cheap values sharing the clientset's REST clients; namespace "" lists and
// watches every namespace. Nodes are written back as kept documents (UpdateRaw,
// UpdateStatusRaw) so that fields the records do not model survive; pods' status is changed by
// a strategic-merge patch (PatchStatus). The clientset is safe from several threads and must
// outlive no one: its clients hold shared references.

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/client/curl_transport.h"
#include "platform/k8s/client/discovery.h"
#include "platform/k8s/client/rate_limiter.h"
#include "platform/k8s/client/rest_client.h"
#include "platform/k8s/client/token_request.h"
#include "platform/k8s/client/transport.h"
#include "platform/k8s/rest/config.h"

#include <memory>
#include <string>
#include <string_view>

// The records of the typed clients are declared only: code that calls a typed client includes
// typed_client.h and the record's own header, so that this header stays light for the many
// files that only pass a clientset on.
namespace nerova::platform::k8s {
namespace core {
struct Pod;
struct PodList;
struct Node;
struct NodeList;
struct Namespace;
struct NamespaceList;
struct ServiceAccount;
struct ServiceAccountList;
struct Service;
struct ServiceList;
struct ConfigMap;
struct ConfigMapList;
struct Secret;
struct SecretList;
}  // namespace core
namespace discovery {
struct EndpointSlice;
struct EndpointSliceList;
}  // namespace discovery
namespace networking {
struct NetworkPolicy;
struct NetworkPolicyList;
}  // namespace networking
namespace clusternetworkpolicy {
struct ClusterNetworkPolicy;
struct ClusterNetworkPolicyList;
}  // namespace clusternetworkpolicy
namespace kubevirt {
struct VirtualMachineInstance;
struct VirtualMachineInstanceList;
struct VirtualMachine;
struct VirtualMachineList;
struct VirtualMachineInstanceMigration;
struct VirtualMachineInstanceMigrationList;
}  // namespace kubevirt
}  // namespace nerova::platform::k8s

namespace nerova::platform::k8s::client {

template <class T, class TList>
class TypedClient;

using PodClient = TypedClient<core::Pod, core::PodList>;
using NodeClient = TypedClient<core::Node, core::NodeList>;
using NamespaceClient = TypedClient<core::Namespace, core::NamespaceList>;
using ServiceAccountClient = TypedClient<core::ServiceAccount, core::ServiceAccountList>;
using ServiceClient = TypedClient<core::Service, core::ServiceList>;
using ConfigMapClient = TypedClient<core::ConfigMap, core::ConfigMapList>;
using SecretClient = TypedClient<core::Secret, core::SecretList>;
using EndpointSliceClient = TypedClient<discovery::EndpointSlice, discovery::EndpointSliceList>;
using NetworkPolicyClient = TypedClient<networking::NetworkPolicy, networking::NetworkPolicyList>;
using ClusterNetworkPolicyClient =
    TypedClient<clusternetworkpolicy::ClusterNetworkPolicy, clusternetworkpolicy::ClusterNetworkPolicyList>;
using VirtualMachineInstanceClient =
    TypedClient<kubevirt::VirtualMachineInstance, kubevirt::VirtualMachineInstanceList>;
using VirtualMachineClient = TypedClient<kubevirt::VirtualMachine, kubevirt::VirtualMachineList>;
using VirtualMachineInstanceMigrationClient =
    TypedClient<kubevirt::VirtualMachineInstanceMigration, kubevirt::VirtualMachineInstanceMigrationList>;

struct ClientOptions {
  /// Requests a second once a burst is spent; 0 or less is no limit.
  double qps = 5;
  int burst = 10;
  std::string userAgent = "nerova-windows";
  CurlTransportOptions curl{};
  /// The "Accept" of every request (RestClientConfig::accept); empty: JSON.
  std::string accept{};
};

class Clientset {
 public:
  /// Over libcurl to the server of config.
  static Result<std::shared_ptr<Clientset>> New(const rest::RestConfig& config, ClientOptions options = {});
  /// Over any transport (the test API server's in-process face).
  Clientset(std::shared_ptr<Transport> transport, ClientOptions options = {});

  /// A REST client of group/version ("" for the core group), sharing the transport and the
  /// rate limiter: the client of the system's custom resources.
  std::shared_ptr<const RestClient> RestFor(std::string_view group, std::string_view version) const;

  PodClient Pods(std::string_view namespaceName) const;
  /// Changes a pod's status (annotations included) with a strategic-merge patch of status.
  Result<core::Pod> PatchPodStatus(const Context& ctx, std::string_view namespaceName, std::string_view name,
                                   std::string_view patch) const;
  NodeClient Nodes() const;
  NamespaceClient Namespaces() const;
  ServiceAccountClient ServiceAccounts(std::string_view namespaceName) const;
  /// A token for the service account (serviceaccounts/{name}/token).
  Result<TokenRequest> CreateToken(const Context& ctx, std::string_view namespaceName,
                                   std::string_view serviceAccount, const TokenRequest& request) const;
  ServiceClient Services(std::string_view namespaceName) const;
  ConfigMapClient ConfigMaps(std::string_view namespaceName) const;
  SecretClient Secrets(std::string_view namespaceName) const;
  EndpointSliceClient EndpointSlices(std::string_view namespaceName) const;
  NetworkPolicyClient NetworkPolicies(std::string_view namespaceName) const;
  ClusterNetworkPolicyClient ClusterNetworkPolicies() const;
  VirtualMachineInstanceClient VirtualMachineInstances(std::string_view namespaceName) const;
  VirtualMachineClient VirtualMachines(std::string_view namespaceName) const;
  VirtualMachineInstanceMigrationClient VirtualMachineInstanceMigrations(std::string_view namespaceName) const;

  /// The server's API groups (/api and /apis).
  Result<APIGroupList> ServerGroups(const Context& ctx) const;
  /// The resources of one group version ("v1", "apps/v1").
  Result<APIResourceList> ServerResourcesForGroupVersion(const Context& ctx, std::string_view groupVersion) const;
  /// The server's build (/version).
  Result<VersionInfo> ServerVersion(const Context& ctx) const;

  const std::shared_ptr<RateLimiter>& Limiter() const { return limiter_; }

 private:
  std::shared_ptr<Transport> transport_;
  ClientOptions options_;
  std::shared_ptr<RateLimiter> limiter_;
  std::shared_ptr<const RestClient> core_;
  std::shared_ptr<const RestClient> discovery_;
  std::shared_ptr<const RestClient> networking_;
  std::shared_ptr<const RestClient> clusterNetworkPolicy_;
  std::shared_ptr<const RestClient> kubevirt_;
};

}  // namespace nerova::platform::k8s::client
