#pragma once
// lib/apis/internalapi/workload_endpoint.h: the internal WorkloadEndpoint kind, one object per
// network interface of a workload.
//
//   WorkloadEndpoint, WorkloadEndpointList   the kind (namespaced) and its list
//   WorkloadEndpointSpec   pod, node, addresses, NAT mappings, gateways, profiles, host-side
//                          interface, MAC, ports and QoS controls
//   WorkloadEndpointPort, IPNAT
//   kWorkloadEndpointSpecChecks, kWorkloadEndpointPortChecks, kIPNATChecks
//                          the validator's checks on those records as wholes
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
// elements are examined field by field and by their own checks).

#include "api/crd_check.h"
#include "api/frame.h"
#include "api/numorstring/protocol.h"
#include "lib/apis/internalapi/qos_controls.h"
#include "lib/std/inet/inet.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <algorithm>
#include <array>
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

namespace internal {

// An address or network as the whole-record checks read it: an address alone is its
// single-address network. IPv4-mapped IPv6 text counts as IPv4, as it does for the system's
// network values: a mapped address is its 4-byte address, and a mapped network whose prefix
// keeps the mapping (96 bits or more) is the IPv4 network with the prefix reduced by 96. A
// shorter prefix masks the mapping away, leaving an IPv6 network.
struct NetText {
  int family = 0;  // 4 or 6
  size_t length = 0;
  std::array<uint8_t, 16> bytes{};
  int prefix = 0;
};

inline std::optional<NetText> ParseNetText(std::string_view text) {
  namespace inet = stdx::inet;
  const size_t slash = text.find('/');
  const std::optional<inet::Address> address = inet::ParseAddress(text.substr(0, slash));
  if (!address) {
    return std::nullopt;
  }
  NetText net;
  const bool v6Syntax = !address->writtenAsIPv4;
  if (v6Syntax) {
    net.family = 6;
    net.length = 16;
    net.bytes = address->bytes;
  } else {
    net.family = 4;
    net.length = 4;
    std::copy(address->bytes.begin() + 12, address->bytes.end(), net.bytes.begin());
  }
  net.prefix = static_cast<int>(net.length * 8);
  if (slash != std::string_view::npos) {
    // Leading zeros allowed, at most the address's bit length.
    const std::optional<int> prefix =
        inet::ParsePrefixLength(text.substr(slash + 1), net.prefix, inet::LeadingZeros::kAllowed);
    if (!prefix) {
      return std::nullopt;
    }
    net.prefix = *prefix;
  }
  constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (v6Syntax && net.prefix >= 96 && std::equal(kMapped, kMapped + 12, net.bytes.begin())) {
    std::copy(net.bytes.begin() + 12, net.bytes.end(), net.bytes.begin());
    std::fill(net.bytes.begin() + 4, net.bytes.end(), uint8_t{0});
    net.family = 4;
    net.length = 4;
    net.prefix -= 96;
  }
  return net;
}

// Whether address (a single address) lies inside network.
inline bool NetContains(const NetText& network, const NetText& address) {
  if (network.length != address.length) {
    return false;
  }
  int bits = network.prefix;
  for (size_t i = 0; i < network.length && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((network.bytes[i] & mask) != (address.bytes[i] & mask)) {
      return false;
    }
  }
  return true;
}

inline bool AllNetworksParse(const WorkloadEndpointSpec& s) {
  if (!s.ipNetworks) {
    return true;
  }
  for (const std::string& n : *s.ipNetworks) {
    if (!ParseNetText(n)) {
      return false;
    }
  }
  return true;
}

inline bool AllNetworksSingle(const WorkloadEndpointSpec& s) {
  if (!s.ipNetworks) {
    return true;
  }
  for (const std::string& n : *s.ipNetworks) {
    auto net = ParseNetText(n);
    if (net && net->prefix < static_cast<int>(net->length * 8)) {
      return false;
    }
  }
  return true;
}

inline bool GatewayParses(const std::string& gateway) { return gateway.empty() || ParseNetText(gateway).has_value(); }

inline bool GatewayOfFamily(const std::string& gateway, int family) {
  auto net = gateway.empty() ? std::nullopt : ParseNetText(gateway);
  return !net || net->family == family;
}

inline bool NatInternalsParse(const WorkloadEndpointSpec& s) {
  if (!s.ipNATs) {
    return true;
  }
  for (const IPNAT& nat : *s.ipNATs) {
    if (!ParseNetText(nat.internalIP)) {
      return false;
    }
  }
  return true;
}

inline bool NatsInsideNetworks(const WorkloadEndpointSpec& s) {
  if (!s.ipNATs) {
    return true;
  }
  for (const IPNAT& nat : *s.ipNATs) {
    auto internal = ParseNetText(nat.internalIP);
    if (!internal) {
      continue;  // reported by the parse check
    }
    NetText address = *internal;
    address.prefix = static_cast<int>(address.length * 8);
    bool inside = false;
    for (const std::string& n : s.ipNetworks.value_or(std::vector<std::string>{})) {
      auto net = ParseNetText(n);
      if (net && NetContains(*net, address)) {
        inside = true;
        break;
      }
    }
    if (!inside) {
      return false;
    }
  }
  return true;
}

// The family of a NAT address (4 or 6), or -1 when the text is not one address: empty text
// and networks included.
inline int NatFamily(const std::string& text) {
  if (text.find('/') != std::string::npos) {
    return -1;
  }
  auto net = ParseNetText(text);
  return net ? net->family : -1;
}

}  // namespace internal

/// The validator's checks on a WorkloadEndpointSpec as a whole, in the order it applies them.
inline constexpr api::CrdCheck<WorkloadEndpointSpec> kWorkloadEndpointSpecChecks[] = {
    {"ipNetworks entries parse", api::FieldErrorReason::kInvalid, "invalid CIDR", internal::AllNetworksParse},
    {"ipNetworks entries are single addresses", api::FieldErrorReason::kInvalid,
     "IP network contains multiple addresses", internal::AllNetworksSingle},
    {"ipv4Gateway parses", api::FieldErrorReason::kInvalid, "invalid CIDR",
     [](const WorkloadEndpointSpec& s) { return internal::GatewayParses(s.ipv4Gateway); }},
    {"ipv6Gateway parses", api::FieldErrorReason::kInvalid, "invalid CIDR",
     [](const WorkloadEndpointSpec& s) { return internal::GatewayParses(s.ipv6Gateway); }},
    {"ipv4Gateway is IPv4", api::FieldErrorReason::kInvalid, "invalid IPv4 gateway address specified",
     [](const WorkloadEndpointSpec& s) { return internal::GatewayOfFamily(s.ipv4Gateway, 4); }},
    {"ipv6Gateway is IPv6", api::FieldErrorReason::kInvalid, "invalid IPv6 gateway address specified",
     [](const WorkloadEndpointSpec& s) { return internal::GatewayOfFamily(s.ipv6Gateway, 6); }},
    {"NAT internal addresses parse", api::FieldErrorReason::kInvalid, "invalid InternalIP CIDR",
     internal::NatInternalsParse},
    {"NAT internal addresses lie in the endpoint's networks", api::FieldErrorReason::kInvalid,
     "NAT is not in the endpoint networks", internal::NatsInsideNetworks},
};

/// The validator's checks on each WorkloadEndpointPort.
inline constexpr api::CrdCheck<WorkloadEndpointPort> kWorkloadEndpointPortChecks[] = {
    {"protocol carries ports", api::FieldErrorReason::kInvalid, "WorkloadEndpointPort protocol does not support ports.",
     [](const WorkloadEndpointPort& p) { return p.protocol.SupportsPorts(); }},
    {"a port without host port is named", api::FieldErrorReason::kInvalid,
     "WorkloadEndpointPort name must not be empty if no HostPort is specified",
     [](const WorkloadEndpointPort& p) { return !p.name.empty() || p.hostPort != 0; }},
};

/// The validator's checks on each IPNAT: both texts must be single addresses (empty text is
/// none), and of one IP version.
inline constexpr api::CrdCheck<IPNAT> kIPNATChecks[] = {
    {"internalIP parses", api::FieldErrorReason::kInvalid, "invalid IP address",
     [](const IPNAT& n) { return internal::NatFamily(n.internalIP) >= 0; }},
    {"externalIP parses", api::FieldErrorReason::kInvalid, "invalid IP address",
     [](const IPNAT& n) { return internal::NatFamily(n.externalIP) >= 0; }},
    {"same IP version", api::FieldErrorReason::kInvalid, "mismatched IP versions",
     [](const IPNAT& n) {
       const int internalFamily = internal::NatFamily(n.internalIP);
       const int externalFamily = internal::NatFamily(n.externalIP);
       return internalFamily < 0 || externalFamily < 0 || internalFamily == externalFamily;
     }},
};

}  // namespace nerova::apis::internalapi
