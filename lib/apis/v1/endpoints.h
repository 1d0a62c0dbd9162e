/*
 * Holds the plain data of legacy endpoints, with each record describing its own JSON form through
 * a constexpr JsonFields list. An entry there ties a key to a member and may add an
 * omit-when-empty flag and a validation tag. Both endpoint specs share the port record, while NAT
 * pairs belong to workloads alone. Optional lists tell absent from empty in memory, but an empty
 * list is left out of the JSON, so that difference does not survive a write.
 */
#pragma once
// lib/apis/v1/endpoints.h: the bodies of legacy v1 workload and host endpoints.
//
//   WorkloadEndpointSpec   networks, NAT pairs, gateways, profiles, interface, MAC, ports and
//                          the source prefixes the workload may send from
//   HostEndpointSpec       interface, expected addresses, profiles and ports
//   EndpointPort           a named port ("name", "protocol" and "port" always written)
//   IPNAT                  a one-to-one NAT pair ("internalIP" and "externalIP" always written)
//
//   IPNAT nat{.internalIP = net::MustParseIP("10.0.0.5"), .externalIP = net::MustParseIP("172.16.0.5")};
//   nat.String();   // "10.0.0.5<>172.16.0.5"

#include "api/numorstring/protocol.h"
#include "lib/net/ip.h"
#include "lib/net/mac.h"
#include "lib/std/json/codec.h"
#include "lib/std/json/fields.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nerova::apis::v1 {

// No key has the omit flag, so a default port writes {"name":"","protocol":0,"port":0}.
struct EndpointPort {
  std::string name{};
  api::numorstring::Protocol protocol{};
  // The type caps the port at 65535, and the "gt=0" tag rules out the default 0; encoding does not
  // apply that tag and writes 0 as it stands.
  uint16_t port = 0;

  friend bool operator==(const EndpointPort&, const EndpointPort&) = default;
  NEROVA_JSON_CODEC(EndpointPort);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("EndpointPort", json::Field("name", &EndpointPort::name, "name"),
                        json::Field("protocol", &EndpointPort::protocol),
                        json::Field("port", &EndpointPort::port, "gt=0"));
  }
};

// Member order matters: callers also fill the pair by position, internal address first, so
// swapping the two members would silently reverse those pairs.
struct IPNAT {
  net::IP internalIP{};
  net::IP externalIP{};

  /// The two addresses with "<>" between: "10.0.0.5<>172.16.0.5".
  std::string String() const;

  friend bool operator==(const IPNAT&, const IPNAT&) = default;
  NEROVA_JSON_CODEC(IPNAT);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPNAT", json::Field("internalIP", &IPNAT::internalIP).Named("InternalIP"),
                        json::Field("externalIP", &IPNAT::externalIP).Named("ExternalIP"));
  }
};

struct WorkloadEndpointSpec {
  std::optional<std::vector<net::IPNet>> ipNetworks{};
  std::optional<std::vector<IPNAT>> ipNATs{};
  std::optional<net::IP> ipv4Gateway{};
  std::optional<net::IP> ipv6Gateway{};
  std::optional<std::vector<std::string>> profiles{};
  std::string interfaceName{};
  std::optional<net::MAC> mac{};
  std::optional<std::vector<EndpointPort>> ports{};
  std::optional<std::vector<net::IPNet>> allowSpoofedSourcePrefixes{};

  // Compares member by member, so an absent list and a present empty one are unequal although both
  // write the same JSON.
  friend bool operator==(const WorkloadEndpointSpec&, const WorkloadEndpointSpec&) = default;
  NEROVA_JSON_CODEC(WorkloadEndpointSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = WorkloadEndpointSpec;
    // Every key is omitted when empty, so a default spec writes {}. In the tags, "dive" applies
    // the rules after it to each element, so each profile name is checked, not the list. The
    // interfaceName tag lacks "omitempty", so an empty name is not exempt from the check. The key
    // allow_spoofed_source_prefixes is in snake case unlike its neighbours; renaming it would stop
    // existing JSON from being read.
    return json::Fields("WorkloadEndpointSpec", json::Field("ipNetworks", &S::ipNetworks, json::kOmitEmpty),
                        json::Field("ipNATs", &S::ipNATs, json::kOmitEmpty, "omitempty,dive"),
                        json::Field("ipv4Gateway", &S::ipv4Gateway, json::kOmitEmpty),
                        json::Field("ipv6Gateway", &S::ipv6Gateway, json::kOmitEmpty),
                        json::Field("profiles", &S::profiles, json::kOmitEmpty, "omitempty,dive,namespacedName"),
                        json::Field("interfaceName", &S::interfaceName, json::kOmitEmpty, "interface"),
                        json::Field("mac", &S::mac, json::kOmitEmpty, "omitempty,mac"),
                        json::Field("ports", &S::ports, json::kOmitEmpty, "omitempty,dive"),
                        json::Field("allow_spoofed_source_prefixes", &S::allowSpoofedSourcePrefixes, json::kOmitEmpty)
                            .Named("AllowSpoofedSourcePrefixes"));
  }
};

struct HostEndpointSpec {
  /// The host interface, or "*" for all of the host's traffic; empty with expected IPs.
  std::string interfaceName{};
  std::optional<std::vector<net::IP>> expectedIPs{};
  std::optional<std::vector<std::string>> profiles{};
  std::optional<std::vector<EndpointPort>> ports{};

  friend bool operator==(const HostEndpointSpec&, const HostEndpointSpec&) = default;
  NEROVA_JSON_CODEC(HostEndpointSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = HostEndpointSpec;
    // Here the interfaceName tag does start with "omitempty", so an empty name passes, as an
    // endpoint known by its expected addresses needs.
    return json::Fields("HostEndpointSpec",
                        json::Field("interfaceName", &S::interfaceName, json::kOmitEmpty, "omitempty,interface"),
                        json::Field("expectedIPs", &S::expectedIPs, json::kOmitEmpty),
                        json::Field("profiles", &S::profiles, json::kOmitEmpty, "omitempty,dive,namespacedName"),
                        json::Field("ports", &S::ports, json::kOmitEmpty, "omitempty,dive"));
  }
};

}  // namespace nerova::apis::v1
