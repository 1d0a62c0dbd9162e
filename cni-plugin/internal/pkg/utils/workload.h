#pragma once
// cni-plugin/internal/pkg/utils/workload.h: a CNI request's workload: its endpoint's
// identifiers, its IPAM handle, the conversions between CNI results and stored endpoints, and
// what the plugin hands on to the IPAM plugin in the same process.
//
//   WEPIdentifiers      the endpoint identifiers of one request (namespace, endpoint name, ids)
//   GetIdentifiers      them from the CNI arguments and the node name
//   GetHandleID         the IPAM handle: "<network>.<container ID>"
//   CreateResultFromEndpoint / PopulateEndpointNets   endpoint addresses to a result and back
//   CreateOrUpdate      writes an endpoint (update when it carries a resource version)
//   SanitizeMesosLabel  a label value cut down to what label values allow
//   DefaultRoutes       0.0.0.0/0 and ::/0
//   SandboxLookups      the clients and objects already fetched for the sandbox, on a Context
//
//   NEROVA_TRY(WEPIdentifiers ids, GetIdentifiers(args, nodename));
//   Context withLookups = WithSandboxLookups(ctx, {.nerovaClient = client});
//   if (const SandboxLookups* found = SandboxLookupsOf(ctx)) { ... }

#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/clientv3/client.h"
#include "lib/names/names.h"
#include "lib/net/ip.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/cni/dispatch.h"
#include "platform/cni/result.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::client {
class Clientset;
}
namespace nerova::platform::k8s::core {
struct Pod;
struct Namespace;
}  // namespace nerova::platform::k8s::core

namespace nerova::cni_plugin::utils {

/// The identifiers of the workload endpoint of one CNI request. The naming operations
/// (CalculateWorkloadEndpointName, NameMatches) are the embedded identifiers' own.
struct WEPIdentifiers : names::WorkloadEndpointIdentifiers {
  std::string namespaceName{};
  /// The endpoint's name; the caller fills it from the identifiers.
  std::string wepName{};

  friend bool operator==(const WEPIdentifiers&, const WEPIdentifiers&) = default;
};

/// The identifiers of the request: container ID, node and endpoint (the interface) from args;
/// orchestrator "k8s" with the pod and its namespace when CNI_ARGS names both
/// K8S_POD_NAMESPACE and K8S_POD_NAME, else "cni" with namespace "default" (or the
/// CNI_TEST_NAMESPACE of CNI_ARGS when set). The CNI_ARGS parse error is returned.
Result<WEPIdentifiers> GetIdentifiers(const platform::cni::CmdArgs& args, std::string_view nodename);

/// "<network>.<container ID>"; the workload only goes into the debug line.
std::string GetHandleID(std::string_view netName, std::string_view containerID, std::string_view workload);

/// A result with one address per IPNetworks entry of endpoint, each in its network form (the
/// host bits cleared); the first entry that is not a CIDR fails the call.
Result<platform::cni::ResultCurrent> CreateResultFromEndpoint(const apis::internalapi::WorkloadEndpoint& endpoint);

/// Appends each address of result to endpoint's IPNetworks as a host prefix (/32 for an
/// address with an IPv4 form, /128 otherwise). "IPAM plugin did not return any IP addresses"
/// when result has none.
Result<void> PopulateEndpointNets(apis::internalapi::WorkloadEndpoint& endpoint,
                                  const platform::cni::ResultCurrent& result);

/// Updates endpoint when it has a resource version, else creates it; the stored endpoint.
Result<apis::internalapi::WorkloadEndpoint> CreateOrUpdate(const Context& ctx, clientv3::Interface& client,
                                                           apis::internalapi::WorkloadEndpoint& endpoint);

/// "/" as "."; each run of other characters than letters, digits, "-", "_" and "." as one
/// "-"; each run of "." and "-" holding a "." as one "."; then no leading or trailing "." or
/// "-".
std::string SanitizeMesosLabel(std::string_view value);

/// The routes of a pod when the configuration names none: 0.0.0.0/0, then ::/0.
const std::vector<net::IPNet>& DefaultRoutes();

/// Lookups the CNI plugin already made for the current sandbox, for the IPAM plugin that runs
/// in the same process. Any member may be absent.
struct SandboxLookups {
  std::shared_ptr<clientv3::Interface> nerovaClient{};
  std::shared_ptr<platform::k8s::client::Clientset> k8sClient{};
  std::shared_ptr<const platform::k8s::core::Pod> pod{};
  std::shared_ptr<const platform::k8s::core::Namespace> namespaceObject{};
};

/// A child of ctx that carries lookups.
Context WithSandboxLookups(const Context& ctx, SandboxLookups lookups);
/// The lookups ctx carries, or null.
const SandboxLookups* SandboxLookupsOf(const Context& ctx);

}  // namespace nerova::cni_plugin::utils
