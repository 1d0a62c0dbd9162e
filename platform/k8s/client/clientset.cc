// platform/k8s/client/clientset.cc: the REST clients and typed clients of the native kinds.

#include "platform/k8s/client/clientset.h"

#include "lib/std/json/json.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/clusternetworkpolicy/cluster_network_policy.h"
#include "platform/k8s/core/config_map.h"
#include "platform/k8s/core/namespace.h"
#include "platform/k8s/core/node.h"
#include "platform/k8s/core/pod.h"
#include "platform/k8s/core/secret.h"
#include "platform/k8s/core/service.h"
#include "platform/k8s/core/service_account.h"
#include "platform/k8s/discovery/endpoint_slice.h"
#include "platform/k8s/kubevirt/kubevirt.h"
#include "platform/k8s/networking/network_policy.h"

#include <utility>

namespace nerova::platform::k8s::client {

// Builds one REST client per API group over a shared transport, and hands out typed clients on top
// of them. New makes the curl transport from the config, or returns its error, and passes it to
// the constructor, which fills the group clients through RestFor. The accessors make a new typed
// client on each call from a group client, a resource name and, for namespaced kinds, a namespace.
// Token creation and discovery go to free functions that reach the server through the core group's
// client.
Result<std::shared_ptr<Clientset>> Clientset::New(const rest::RestConfig& config, ClientOptions options) {
  NEROVA_TRY(auto transport, CurlTransport::New(config, options.curl));
  return std::make_shared<Clientset>(std::move(transport), std::move(options));
}

// Members are initialised in the order the class declares them, whatever the order here. The class
// must therefore declare options_ before limiter_, which reads qps and burst from it.
Clientset::Clientset(std::shared_ptr<Transport> transport, ClientOptions options)
    : transport_(std::move(transport)),
      options_(std::move(options)),
      limiter_(RateLimiter::New(options_.qps, options_.burst)) {
  // RestFor reads transport_, options_ and limiter_, so these calls belong in the body, after all
  // three are set. The empty group name stands for the core group.
  core_ = RestFor("", "v1");
  discovery_ = RestFor(discovery::kGroupName, "v1");
  networking_ = RestFor(networking::kGroupName, "v1");
  clusterNetworkPolicy_ = RestFor(clusternetworkpolicy::kGroupName, clusternetworkpolicy::kVersion);
  kubevirt_ = RestFor(kubevirt::kGroupName, "v1");
}

// Kubernetes serves the core group under /api and named groups under /apis, so an empty group with
// "v1" gets "/api" and any other group "/apis". The names are copied into strings because the
// views may not outlive the call.
std::shared_ptr<const RestClient> Clientset::RestFor(std::string_view group, std::string_view version) const {
  return std::make_shared<const RestClient>(transport_, RestClientConfig{.apiPath = group.empty() ? "/api" : "/apis",
                                                                         .group = std::string(group),
                                                                         .version = std::string(version),
                                                                         .userAgent = options_.userAgent,
                                                                         .rateLimiter = limiter_,
                                                                         .accept = options_.accept});
}

PodClient Clientset::Pods(std::string_view namespaceName) const {
  return PodClient(core_, "pods", std::string(namespaceName));
}

Result<core::Pod> Clientset::PatchPodStatus(const Context& ctx, std::string_view namespaceName, std::string_view name,
                                            std::string_view patch) const {
  // The last argument sends the patch to the status subresource, which leaves the pod's spec
  // alone. A strategic merge patch merges conditions by their type, so a patch with one condition
  // keeps the others.
  return Pods(namespaceName).Patch(ctx, name, PatchType::kStrategicMerge, patch, "status");
}

// Nodes and namespaces are cluster-scoped, so their clients take no namespace.
NodeClient Clientset::Nodes() const { return NodeClient(core_, "nodes"); }
NamespaceClient Clientset::Namespaces() const { return NamespaceClient(core_, "namespaces"); }
ServiceAccountClient Clientset::ServiceAccounts(std::string_view namespaceName) const {
  return ServiceAccountClient(core_, "serviceaccounts", std::string(namespaceName));
}

Result<TokenRequest> Clientset::CreateToken(const Context& ctx, std::string_view namespaceName,
                                            std::string_view serviceAccount, const TokenRequest& request) const {
  // The client:: prefix is needed: inside the class the plain name finds this member, which hides
  // the free function. The discovery methods at the end need it for the same reason.
  return client::CreateToken(ctx, *core_, namespaceName, serviceAccount, request);
}

ServiceClient Clientset::Services(std::string_view namespaceName) const {
  return ServiceClient(core_, "services", std::string(namespaceName));
}
ConfigMapClient Clientset::ConfigMaps(std::string_view namespaceName) const {
  return ConfigMapClient(core_, "configmaps", std::string(namespaceName));
}
SecretClient Clientset::Secrets(std::string_view namespaceName) const {
  return SecretClient(core_, "secrets", std::string(namespaceName));
}
// Endpoint slices belong to the discovery group, unlike the services they describe, so this goes
// through discovery_ and not core_.
EndpointSliceClient Clientset::EndpointSlices(std::string_view namespaceName) const {
  return EndpointSliceClient(discovery_, "endpointslices", std::string(namespaceName));
}
NetworkPolicyClient Clientset::NetworkPolicies(std::string_view namespaceName) const {
  return NetworkPolicyClient(networking_, "networkpolicies", std::string(namespaceName));
}
// Cluster-scoped, so there is no namespace. The resource name comes from the same header as the
// group and version given to RestFor, which keeps the three in step.
ClusterNetworkPolicyClient Clientset::ClusterNetworkPolicies() const {
  return ClusterNetworkPolicyClient(clusterNetworkPolicy_, std::string(clusternetworkpolicy::kResource));
}
// This and the next two accessors share kubevirt_, so they all speak the "v1" version chosen in
// the constructor.
VirtualMachineInstanceClient Clientset::VirtualMachineInstances(std::string_view namespaceName) const {
  return VirtualMachineInstanceClient(kubevirt_, "virtualmachineinstances", std::string(namespaceName));
}
VirtualMachineClient Clientset::VirtualMachines(std::string_view namespaceName) const {
  return VirtualMachineClient(kubevirt_, "virtualmachines", std::string(namespaceName));
}
VirtualMachineInstanceMigrationClient Clientset::VirtualMachineInstanceMigrations(
    std::string_view namespaceName) const {
  return VirtualMachineInstanceMigrationClient(kubevirt_, std::string(kubevirt::kMigrationResource),
                                               std::string(namespaceName));
}

// Goes through core_ although the answer also covers the other groups.
Result<APIGroupList> Clientset::ServerGroups(const Context& ctx) const { return client::ServerGroups(ctx, *core_); }
// The groupVersion is the joined form, such as "v1" for the core group or "networking.k8s.io/v1"
// for a named one.
Result<APIResourceList> Clientset::ServerResourcesForGroupVersion(const Context& ctx,
                                                                  std::string_view groupVersion) const {
  return client::ServerResourcesForGroupVersion(ctx, *core_, groupVersion);
}
Result<VersionInfo> Clientset::ServerVersion(const Context& ctx) const { return client::ServerVersion(ctx, *core_); }

}  // namespace nerova::platform::k8s::client
