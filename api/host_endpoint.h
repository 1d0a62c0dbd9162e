#pragma once
// api/host_endpoint.h: host endpoints: the interfaces of hosts that policy applies to.
//
//   HostEndpoint, HostEndpointList   the kind (cluster-wide) and its list
//   HostEndpointSpec                 node, interface, expected addresses, profiles, ports
//   EndpointPort                     a named port of the endpoint
//   kHostEndpointSpecChecks, kEndpointPortChecks   the resource definition's checks
//
//   HostEndpoint hep{.metadata = {.name = "node-1-eth0"},
//                    .spec = {.node = "node-1", .interfaceName = "eth0",
//                             .expectedIPs = std::vector<std::string>{"10.0.0.1"}}};
//   json::Encode(hep.spec);   // {"node":"node-1","interfaceName":"eth0","expectedIPs":["10.0.0.1"]}
//
// An interface name of "*" covers all traffic of the host's default network namespace through
// any interface; an empty one selects the interface that holds one of the expected addresses.
// Lists are optional so that an absent list stays apart from a present empty one; every spec
// key is left out of the JSON when empty, every port key is always written.

#include "api/crd_check.h"
#include "api/frame.h"
#include "api/numorstring/protocol.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {

/// A named port of a host endpoint, which policy rules may refer to by name.
struct EndpointPort {
  std::string name{};
  /// A JSON number or string; a name that is a decimal number is written as the number.
  numorstring::Protocol protocol{};
  /// 1 to 65535.
  uint16_t port = 0;

  friend bool operator==(const EndpointPort&, const EndpointPort&) = default;
  NEROVA_JSON_CODEC(EndpointPort);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("EndpointPort", json::Field("name", &EndpointPort::name, "portName"),
                        json::Field("protocol", &EndpointPort::protocol), json::Field("port", &EndpointPort::port, "gt=0"));
  }
};

/// The desired state of a HostEndpoint.
struct HostEndpointSpec {
  /// The node whose interface this is (at most 253 characters).
  std::string node{};
  /// The interface the endpoint governs, "*" for all, or empty (at most 15 characters).
  std::string interfaceName{};
  /// The endpoint's IPv4 and IPv6 addresses, which selectors in policy rules resolve to.
  std::optional<std::vector<std::string>> expectedIPs{};
  /// Profiles applied to the endpoint, in this order, after selector-based policy.
  std::optional<std::vector<std::string>> profiles{};
  /// The endpoint's named ports.
  std::optional<std::vector<EndpointPort>> ports{};

  friend bool operator==(const HostEndpointSpec&, const HostEndpointSpec&) = default;
  NEROVA_JSON_CODEC(HostEndpointSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = HostEndpointSpec;
    return json::Fields("HostEndpointSpec", json::Field("node", &S::node, json::kOmitEmpty, "omitempty,name"),
                        json::Field("interfaceName", &S::interfaceName, json::kOmitEmpty, "omitempty,interface"),
                        json::Field("expectedIPs", &S::expectedIPs, json::kOmitEmpty, "omitempty,dive,ip"),
                        json::Field("profiles", &S::profiles, json::kOmitEmpty, "omitempty,dive,name"),
                        json::Field("ports", &S::ports, json::kOmitEmpty, "dive"));
  }
};

/// HostEndpoint: a host interface that policy applies to.
NEROVA_API_KIND(HostEndpoint);

/// The definition's length bounds on the resource spec's texts, in characters (Unicode code points).
/// The schema reports a longer text as too long, a reason outside the checks below.
inline constexpr size_t kHostEndpointNodeMaxLength = 253;
inline constexpr size_t kHostEndpointInterfaceNameMaxLength = 15;

namespace internal {

// Whether a port's protocol, as it is written to JSON, is one the definition allows: the
// numbers 6, 17 and 132, or the names "TCP", "UDP" and "SCTP" in exactly that case. A name
// that is a decimal number is written as that number, so it is judged as the number.
inline bool EndpointPortProtocolAllowed(const numorstring::Protocol& protocol) {
  if (auto number = protocol.NumValue()) {
    return *number == 6 || *number == 17 || *number == 132;
  }
  return protocol.strVal == "TCP" || protocol.strVal == "UDP" || protocol.strVal == "SCTP";
}

}  // namespace internal

/// The resource definition's checks on a HostEndpointSpec.
inline constexpr CrdCheck<HostEndpointSpec> kHostEndpointSpecChecks[] = {
    {"an interface name or expected addresses", FieldErrorReason::kInvalid,
     "at least one of interfaceName or expectedIPs must be specified",
     [](const HostEndpointSpec& s) { return !s.interfaceName.empty() || (s.expectedIPs && !s.expectedIPs->empty()); }},
    {"a node", FieldErrorReason::kInvalid, "node must be specified",
     [](const HostEndpointSpec& s) { return !s.node.empty(); }},
};

/// The resource definition's checks on each port of a HostEndpointSpec.
inline constexpr CrdCheck<EndpointPort> kEndpointPortChecks[] = {
    {"protocol TCP, UDP or SCTP", FieldErrorReason::kInvalid,
     "protocol must be one of TCP, UDP, SCTP, or their numbers 6, 17, 132",
     [](const EndpointPort& p) { return internal::EndpointPortProtocolAllowed(p.protocol); }},
    {"port at least 1", FieldErrorReason::kInvalid, "port should be greater than or equal to 1",
     [](const EndpointPort& p) { return p.port >= 1; }},
};

}  // namespace nerova::api
