#pragma once
// lib/backend/k8s/conversion/workload_endpoint.h: a pod as the workload endpoint of its
// network attachment, and the host-side name of that attachment's interface.
//
//   WorkloadEndpointConverter          the pod part of the Kubernetes backend's converter
//   DefaultWorkloadEndpointConverter   its one implementation
//   kInterfacePrefixVariable           "TOVAK_INTERFACEPREFIX", the prefix of interface names
//
//   DefaultWorkloadEndpointConverter converter;
//   NEROVA_TRY(std::vector<model::KVPair> pairs, converter.PodToWorkloadEndpoints(pod));
//   const auto* wep = pairs.front().value.Get<internalapi::WorkloadEndpoint>();
//   converter.VethNameForWorkload("default", "nginx");   // "nevo" + 11 hex digits of SHA-1
//
// The pair of a pod: key ResourceKey{kind "WorkloadEndpoint", the pod's namespace, the name
// of node, "k8s", the pod's name and "eth0"}, revision the pod's resource version, and a new
// WorkloadEndpoint:
//   metadata      name and namespace as the key's; the pod's creation time, UID, generate name
//                 and labels (see below); annotations only the network-status annotation,
//                 when the pod has it
//   spec          orchestrator "k8s", node, pod, endpoint "eth0", the service account, the
//                 container ID annotation, the networks (none once the pod IsFinished), the
//                 floating addresses as NAT pairs, the profiles "kns.<namespace>" and, with a
//                 service account, "ksa.<namespace or "default">.<account>", the interface
//                 name, the ports, the allowed source prefixes and the QoS controls
// Lists are left absent when they would be empty.
//
// Labels: the pod's own, then "<domain>/namespace" = the namespace, the orchestrator label =
// "k8s" and, for an account name of 1 to 62 characters, "<domain>/serviceaccount" = the
// account. A pod label under any of those three keys is not copied: a pod cannot choose the
// service-account label that policies match on (for an account name of 63 characters or more
// the label is then absent).
//
// Ports: those of the containers, then those of the init containers, each in its order; a port
// is taken when its number is set and it has a name or a host port. Its protocol is "TCP"
// (empty or "TCP"), "UDP" or "SCTP", compared case-sensitively; another protocol skips the
// port with a debug line, as does a port number outside 1..65535 or a host port outside
// 0..65535.
//
// Floating addresses (the CNI "floatingIPs" annotation, a JSON list of texts), read only when
// the pod kept a network: every network must then be a single address ("PodIP <net> is not a
// valid IPv4: Mask size is <n>, not 32", or IPv6 with 128); a text with ":" pairs with the
// pod's last IPv6 address, any other with its last IPv4 address, as written; a text whose
// family the pod lacks is skipped.
//
// The conversion fails, returning no pair, on a name that cannot be built (the node part of an
// unscheduled pod), an address that does not parse, a floating-address or allowed-source
// annotation that is not what it must be, or a network too wide for floating addresses; errors
// come back as they were made. QoS annotation problems only give a warning line. Log lines
// name the pod by namespace and name, never with its content.
//
// Both operations keep no state and are safe from any thread; VethNameForWorkload reads the
// process environment on every call.

#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/core/pod.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s::conversion {

/// The name of a pod's one endpoint.
inline constexpr std::string_view kPodEndpointName = "eth0";

/// The environment variable whose first comma-separated item prefixes interface names.
inline constexpr std::string_view kInterfacePrefixVariable = "TOVAK_INTERFACEPREFIX";
/// The prefix when the variable is unset or empty.
inline constexpr std::string_view kDefaultInterfacePrefix = "nevo";

class WorkloadEndpointConverter {
 public:
  virtual ~WorkloadEndpointConverter() = default;

  /// The pod's one workload-endpoint pair (see the file comment), or the conversion's error.
  virtual Result<std::vector<model::KVPair>> PodToWorkloadEndpoints(const platform::k8s::core::Pod& pod) const = 0;
  /// The prefix, then the first 11 lower-case hexadecimal digits of the SHA-1 digest of
  /// "<namespace>.<podName>". The prefix is the text of TOVAK_INTERFACEPREFIX up to its first
  /// "," (which may be empty) when the variable is set and not empty, else "nevo".
  virtual std::string VethNameForWorkload(std::string_view namespaceName, std::string_view podName) const = 0;
};
using WorkloadEndpointConverterPtr = std::shared_ptr<const WorkloadEndpointConverter>;

class DefaultWorkloadEndpointConverter final : public WorkloadEndpointConverter {
 public:
  // WorkloadEndpointConverter
  Result<std::vector<model::KVPair>> PodToWorkloadEndpoints(const platform::k8s::core::Pod& pod) const override;
  std::string VethNameForWorkload(std::string_view namespaceName, std::string_view podName) const override;
};

}  // namespace nerova::backend::k8s::conversion
