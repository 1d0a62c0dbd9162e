#pragma once
// lib/apis/internalapi/workload_endpoint.h: the internal WorkloadEndpoint kind, one object per
// network interface of a workload.
//
//   WorkloadEndpoint, WorkloadEndpointList   the kind (namespaced) and its list
//   WorkloadEndpointSpec   pod, node, addresses, NAT mappings, gateways, profiles, host-side
//                          interface, MAC, ports and QoS controls
//   WorkloadEndpointPort, IPNAT
//
//   WorkloadEndpoint wep{.metadata = {.name = "node--1-k8s-web-eth0", .namespaceName = "prod"},
//                        .spec = {.orchestrator = "k8s", .pod = "web", .endpoint = "eth0",
//                                 .ipNetworks = std::vector<std::string>{"10.0.0.5/32"},
//                                 .interfaceName = "nrv0ab12"}};
//
// WorkloadEndpoint is an internal kind: same group and version as the served kinds, not
// registered with the type scheme, no resource definition; the producers set its type
// metadata. Its name is the workload-endpoint name built from node, orchestrator, workload and
// endpoint; its namespace is the workload's. Lists are optional so that an absent list stays
// apart from a present empty one; every list is left out of the JSON when empty.
//
// Validation tags are the resource validator's rule names. "omitempty" skips a rule for an
// empty value; interfaceName has no omitempty, so an empty interface name fails "interface".
// "dive" examines each element of a list (the rules after it apply to text elements; record
// elements are examined field by field and by their own checks). The checks of these records as
// wholes are resource validation's struct rules (lib/validator/v3).

#include "api/frame.h"
#include "api/numorstring/protocol.h"
#include "lib/apis/internalapi/qos_controls.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::apis::internalapi {

using api::DeepCopy;
using api::DeepCopyInto;
using api::DeepCopyObject;

/// The kind and list-kind names of WorkloadEndpoint.
inline constexpr std::string_view kKindWorkloadEndpoint = "WorkloadEndpoint";
inline constexpr std::string_view kKindWorkloadEndpointList = "WorkloadEndpointList";

/// One named port of a workload, optionally mapped onto a host port.
struct WorkloadEndpointPort {
  /// The port's name; may be empty when a host port is set.
  std::string name{};
  api::numorstring::Protocol protocol{};
  /// The port number in the workload; greater than 0.
  uint16_t port = 0;
  /// The port mapped on the host; 0 when none.
  uint16_t hostPort = 0;
  /// The host address of the mapping; empty when none.
  std::string hostIP{};

  friend bool operator==(const WorkloadEndpointPort&, const WorkloadEndpointPort&) = default;
  NEROVA_JSON_CODEC(WorkloadEndpointPort);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using P = WorkloadEndpointPort;
    return json::Fields("WorkloadEndpointPort", json::Field("name", &P::name, "omitempty,portName"),
                        json::Field("protocol", &P::protocol), json::Field("port", &P::port, "gt=0"),
                        json::Field("hostPort", &P::hostPort), json::Field("hostIP", &P::hostIP, "omitempty,net"));
  }
};

/// A one-to-one NAT mapping of an outside address onto one of the workload's addresses.
struct IPNAT {
  /// The workload's own address.
  std::string internalIP{};
  /// The address that maps onto it.
  std::string externalIP{};

  friend bool operator==(const IPNAT&, const IPNAT&) = default;
  NEROVA_JSON_CODEC(IPNAT);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPNAT", json::Field("internalIP", &IPNAT::internalIP, "omitempty,ip"),
                        json::Field("externalIP", &IPNAT::externalIP, "omitempty,ip"));
  }
};

/// The desired state of one workload interface.
struct WorkloadEndpointSpec {
  /// The orchestrator that created the workload; "k8s" for pods.
  std::string orchestrator{};
  /// The workload's name within the orchestrator.
  std::string workload{};
  /// The node that hosts the workload.
  std::string node{};
  /// The ID of the workload's container.
  std::string containerID{};
  /// The pod's name.
  std::string pod{};
  /// The interface's name inside the workload; "eth0" for pods.
  std::string endpoint{};
  /// The pod's service account.
  std::string serviceAccountName{};
  /// The workload's addresses as networks (single addresses as /32 or /128).
  std::optional<std::vector<std::string>> ipNetworks{};
  /// One-to-one NAT mappings onto the workload's addresses.
  std::optional<std::vector<IPNAT>> ipNATs{};
  std::string ipv4Gateway{};
  std::string ipv6Gateway{};
  /// The profiles that apply to the endpoint, in order.
  std::optional<std::vector<std::string>> profiles{};
  /// The host-side name of the workload's interface.
  std::string interfaceName{};
  /// The MAC address of the workload's interface.
  std::string mac{};
  /// The workload's named ports.
  std::optional<std::vector<WorkloadEndpointPort>> ports{};
  /// Source prefixes the workload may send from besides its own addresses.
  std::optional<std::vector<std::string>> allowSpoofedSourcePrefixes{};
  /// Rate, burst and connection limits and DSCP marking; absent when none apply.
  std::optional<QoSControls> qosControls{};

  friend bool operator==(const WorkloadEndpointSpec&, const WorkloadEndpointSpec&) = default;
  NEROVA_JSON_CODEC(WorkloadEndpointSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = WorkloadEndpointSpec;
    return json::Fields(
        "WorkloadEndpointSpec", json::Field("orchestrator", &S::orchestrator, json::kOmitEmpty, "omitempty,name"),
        json::Field("workload", &S::workload, json::kOmitEmpty, "omitempty,name"),
        json::Field("node", &S::node, json::kOmitEmpty, "omitempty,name"),
        json::Field("containerID", &S::containerID, json::kOmitEmpty, "omitempty,containerID"),
        json::Field("pod", &S::pod, json::kOmitEmpty, "omitempty,name"),
        json::Field("endpoint", &S::endpoint, json::kOmitEmpty, "omitempty,name"),
        json::Field("serviceAccountName", &S::serviceAccountName, json::kOmitEmpty, "omitempty,name"),
        json::Field("ipNetworks", &S::ipNetworks, json::kOmitEmpty, "omitempty,dive,net"),
        json::Field("ipNATs", &S::ipNATs, json::kOmitEmpty, "omitempty,dive"),
        json::Field("ipv4Gateway", &S::ipv4Gateway, json::kOmitEmpty, "omitempty,ipv4"),
        json::Field("ipv6Gateway", &S::ipv6Gateway, json::kOmitEmpty, "omitempty,ipv6"),
        json::Field("profiles", &S::profiles, json::kOmitEmpty, "omitempty,dive,name"),
        json::Field("interfaceName", &S::interfaceName, json::kOmitEmpty, "interface"),
        json::Field("mac", &S::mac, json::kOmitEmpty, "omitempty,mac"),
        json::Field("ports", &S::ports, json::kOmitEmpty, "dive,omitempty"),
        json::Field("allowSpoofedSourcePrefixes", &S::allowSpoofedSourcePrefixes, json::kOmitEmpty,
                    "omitempty,dive,cidr"),
        json::Field("qosControls", &S::qosControls, json::kOmitEmpty, "omitempty"));
  }
};

/// WorkloadEndpoint: one network interface of a workload. Namespaced; spec always written.
NEROVA_API_KIND(WorkloadEndpoint);

}  // namespace nerova::apis::internalapi
