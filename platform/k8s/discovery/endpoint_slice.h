#pragma once
// platform/k8s/discovery/endpoint_slice.h: the endpoint-slice records of the discovery API
// (group "discovery.k8s.io", version v1), in the API server's JSON form.
//
//   EndpointSlice, EndpointSliceList   the kind and its list
//   Endpoint                           addresses of one backend, its conditions and placement
//   EndpointConditions                 ready, serving, terminating (absent means unknown)
//   EndpointPort                       one port of every endpoint of the slice
//   EndpointHints, ForZone             topology hints
//
// addressType, endpoints and ports are always written (the lists null when absent), as are an
// endpoint's addresses and conditions; everything else is left out when empty. Slices are read
// only; a slice handed on is a deep copy of this record.

#include "lib/std/json/fields.h"
#include "platform/k8s/core/object_reference.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/type_meta.h"
#include "lib/std/sortedmap/map.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::discovery {

inline constexpr std::string_view kGroupName = "discovery.k8s.io";
inline constexpr std::string_view kGroupVersion = "discovery.k8s.io/v1";
inline constexpr std::string_view kEndpointSliceKind = "EndpointSlice";
inline constexpr std::string_view kEndpointSliceListKind = "EndpointSliceList";

/// Address types of a slice.
inline constexpr std::string_view kAddressTypeIPv4 = "IPv4";
inline constexpr std::string_view kAddressTypeIPv6 = "IPv6";
inline constexpr std::string_view kAddressTypeFQDN = "FQDN";

/// The label naming the service a slice belongs to.
inline constexpr std::string_view kLabelServiceName = "kubernetes.io/service-name";

struct EndpointConditions {
  std::optional<bool> ready{};
  std::optional<bool> serving{};
  std::optional<bool> terminating{};

  friend bool operator==(const EndpointConditions&, const EndpointConditions&) = default;
  NEROVA_JSON_CODEC(EndpointConditions);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("EndpointConditions", json::Field("ready", &EndpointConditions::ready, json::kOmitEmpty),
                        json::Field("serving", &EndpointConditions::serving, json::kOmitEmpty),
                        json::Field("terminating", &EndpointConditions::terminating, json::kOmitEmpty));
  }
};

/// A zone an endpoint should serve; name is always written.
struct ForZone {
  std::string name{};

  friend bool operator==(const ForZone&, const ForZone&) = default;
  NEROVA_JSON_CODEC(ForZone);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ForZone", json::Field("name", &ForZone::name));
  }
};

struct EndpointHints {
  std::vector<ForZone> forZones{};

  friend bool operator==(const EndpointHints&, const EndpointHints&) = default;
  NEROVA_JSON_CODEC(EndpointHints);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("EndpointHints", json::Field("forZones", &EndpointHints::forZones, json::kOmitEmpty));
  }
};

struct Endpoint {
  /// Always written; null when absent.
  std::optional<std::vector<std::string>> addresses{};
  /// Always written ("{}" when empty).
  EndpointConditions conditions{};
  std::optional<std::string> hostname{};
  /// The object (usually a pod) behind the endpoint.
  std::optional<core::ObjectReference> targetRef{};
  stdx::sortedmap::StringMap deprecatedTopology{};
  std::optional<std::string> nodeName{};
  std::optional<std::string> zone{};
  std::optional<EndpointHints> hints{};

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  NEROVA_JSON_CODEC(Endpoint);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Endpoint", json::Field("addresses", &Endpoint::addresses),
                        json::Field("conditions", &Endpoint::conditions, json::kOmitEmpty),
                        json::Field("hostname", &Endpoint::hostname, json::kOmitEmpty),
                        json::Field("targetRef", &Endpoint::targetRef, json::kOmitEmpty),
                        json::Field("deprecatedTopology", &Endpoint::deprecatedTopology, json::kOmitEmpty),
                        json::Field("nodeName", &Endpoint::nodeName, json::kOmitEmpty),
                        json::Field("zone", &Endpoint::zone, json::kOmitEmpty),
                        json::Field("hints", &Endpoint::hints, json::kOmitEmpty));
  }
};

/// One port; an absent port number means every port.
struct EndpointPort {
  std::optional<std::string> name{};
  std::optional<std::string> protocol{};
  std::optional<int32_t> port{};
  std::optional<std::string> appProtocol{};

  friend bool operator==(const EndpointPort&, const EndpointPort&) = default;
  NEROVA_JSON_CODEC(EndpointPort);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("EndpointPort", json::Field("name", &EndpointPort::name, json::kOmitEmpty),
                        json::Field("protocol", &EndpointPort::protocol, json::kOmitEmpty),
                        json::Field("port", &EndpointPort::port, json::kOmitEmpty),
                        json::Field("appProtocol", &EndpointPort::appProtocol, json::kOmitEmpty));
  }
};

struct EndpointSlice {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  /// One of the kAddressType... texts.
  std::string addressType{};
  std::optional<std::vector<Endpoint>> endpoints{};
  std::optional<std::vector<EndpointPort>> ports{};

  friend bool operator==(const EndpointSlice&, const EndpointSlice&) = default;
  NEROVA_JSON_CODEC(EndpointSlice);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("EndpointSlice", json::Inline(&EndpointSlice::typeMeta),
                        json::Field("metadata", &EndpointSlice::metadata, json::kOmitEmpty),
                        json::Field("addressType", &EndpointSlice::addressType),
                        json::Field("endpoints", &EndpointSlice::endpoints),
                        json::Field("ports", &EndpointSlice::ports));
  }
};

/// A list of endpoint slices; items is always written (null when absent).
struct EndpointSliceList {
  meta::TypeMeta typeMeta{};
  meta::ListMeta metadata{};
  std::optional<std::vector<EndpointSlice>> items{};

  friend bool operator==(const EndpointSliceList&, const EndpointSliceList&) = default;
  NEROVA_JSON_CODEC(EndpointSliceList);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("EndpointSliceList", json::Inline(&EndpointSliceList::typeMeta),
                        json::Field("metadata", &EndpointSliceList::metadata, json::kOmitEmpty),
                        json::Field("items", &EndpointSliceList::items));
  }
};

}  // namespace nerova::platform::k8s::discovery
