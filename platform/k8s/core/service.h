#pragma once
// platform/k8s/core/service.h: the service records of the core API, in the API server's JSON
// form.
//
//   Service, ServiceList   the kind and its list
//   ServiceSpec            ports, selector, cluster and external addresses, type, policies
//   ServicePort            one port; targetPort is always written (a number or a port name)
//   ServiceStatus          load-balancer ingress points and conditions
//
// Services are read only; a service handed on is a deep copy of this record. Every list, map,
// text and optional is left out when empty; port is always written.

#include "lib/std/json/fields.h"
#include "platform/k8s/meta/condition.h"
#include "platform/k8s/meta/int_or_string.h"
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

namespace nerova::platform::k8s::core {

/// Service types.
inline constexpr std::string_view kServiceTypeClusterIP = "ClusterIP";
inline constexpr std::string_view kServiceTypeNodePort = "NodePort";
inline constexpr std::string_view kServiceTypeLoadBalancer = "LoadBalancer";
inline constexpr std::string_view kServiceTypeExternalName = "ExternalName";
/// The cluster IP of a headless service.
inline constexpr std::string_view kClusterIPNone = "None";

struct ServicePort {
  std::string name{};
  /// "TCP", "UDP" or "SCTP"; empty means "TCP".
  std::string protocol{};
  std::optional<std::string> appProtocol{};
  int32_t port = 0;
  /// The pods' port: a number or the name of a container port.
  meta::IntOrString targetPort{};
  int32_t nodePort = 0;

  friend bool operator==(const ServicePort&, const ServicePort&) = default;
  NEROVA_JSON_CODEC(ServicePort);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ServicePort", json::Field("name", &ServicePort::name, json::kOmitEmpty),
                        json::Field("protocol", &ServicePort::protocol, json::kOmitEmpty),
                        json::Field("appProtocol", &ServicePort::appProtocol, json::kOmitEmpty),
                        json::Field("port", &ServicePort::port), json::Field("targetPort", &ServicePort::targetPort),
                        json::Field("nodePort", &ServicePort::nodePort, json::kOmitEmpty));
  }
};

struct ServiceSpec {
  std::vector<ServicePort> ports{};
  /// Labels of the pods behind the service.
  stdx::sortedmap::StringMap selector{};
  std::string clusterIP{};
  /// Every cluster IP (one per address family), the first equal to clusterIP.
  std::vector<std::string> clusterIPs{};
  /// One of the kServiceType... texts; empty means "ClusterIP".
  std::string type{};
  std::vector<std::string> externalIPs{};
  std::string sessionAffinity{};
  std::string loadBalancerIP{};
  std::vector<std::string> loadBalancerSourceRanges{};
  std::string externalName{};
  /// "Cluster" or "Local".
  std::string externalTrafficPolicy{};
  int32_t healthCheckNodePort = 0;
  bool publishNotReadyAddresses = false;
  std::vector<std::string> ipFamilies{};
  std::optional<std::string> ipFamilyPolicy{};
  std::optional<bool> allocateLoadBalancerNodePorts{};
  std::optional<std::string> loadBalancerClass{};
  std::optional<std::string> internalTrafficPolicy{};

  friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
  NEROVA_JSON_CODEC(ServiceSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = ServiceSpec;
    return json::Fields(
        "ServiceSpec", json::Field("ports", &S::ports, json::kOmitEmpty),
        json::Field("selector", &S::selector, json::kOmitEmpty),
        json::Field("clusterIP", &S::clusterIP, json::kOmitEmpty),
        json::Field("clusterIPs", &S::clusterIPs, json::kOmitEmpty), json::Field("type", &S::type, json::kOmitEmpty),
        json::Field("externalIPs", &S::externalIPs, json::kOmitEmpty),
        json::Field("sessionAffinity", &S::sessionAffinity, json::kOmitEmpty),
        json::Field("loadBalancerIP", &S::loadBalancerIP, json::kOmitEmpty),
        json::Field("loadBalancerSourceRanges", &S::loadBalancerSourceRanges, json::kOmitEmpty),
        json::Field("externalName", &S::externalName, json::kOmitEmpty),
        json::Field("externalTrafficPolicy", &S::externalTrafficPolicy, json::kOmitEmpty),
        json::Field("healthCheckNodePort", &S::healthCheckNodePort, json::kOmitEmpty),
        json::Field("publishNotReadyAddresses", &S::publishNotReadyAddresses, json::kOmitEmpty),
        json::Field("ipFamilies", &S::ipFamilies, json::kOmitEmpty),
        json::Field("ipFamilyPolicy", &S::ipFamilyPolicy, json::kOmitEmpty),
        json::Field("allocateLoadBalancerNodePorts", &S::allocateLoadBalancerNodePorts, json::kOmitEmpty),
        json::Field("loadBalancerClass", &S::loadBalancerClass, json::kOmitEmpty),
        json::Field("internalTrafficPolicy", &S::internalTrafficPolicy, json::kOmitEmpty));
  }
};

/// The state of one port of a load-balancer ingress point; port and protocol always written.
struct PortStatus {
  int32_t port = 0;
  std::string protocol{};
  std::optional<std::string> error{};

  friend bool operator==(const PortStatus&, const PortStatus&) = default;
  NEROVA_JSON_CODEC(PortStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("PortStatus", json::Field("port", &PortStatus::port),
                        json::Field("protocol", &PortStatus::protocol),
                        json::Field("error", &PortStatus::error, json::kOmitEmpty));
  }
};

/// An address at which a load balancer takes the service's traffic.
struct LoadBalancerIngress {
  std::string ip{};
  std::string hostname{};
  std::vector<PortStatus> ports{};

  friend bool operator==(const LoadBalancerIngress&, const LoadBalancerIngress&) = default;
  NEROVA_JSON_CODEC(LoadBalancerIngress);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("LoadBalancerIngress", json::Field("ip", &LoadBalancerIngress::ip, json::kOmitEmpty),
                        json::Field("hostname", &LoadBalancerIngress::hostname, json::kOmitEmpty),
                        json::Field("ports", &LoadBalancerIngress::ports, json::kOmitEmpty));
  }
};

struct LoadBalancerStatus {
  std::vector<LoadBalancerIngress> ingress{};

  friend bool operator==(const LoadBalancerStatus&, const LoadBalancerStatus&) = default;
  NEROVA_JSON_CODEC(LoadBalancerStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("LoadBalancerStatus", json::Field("ingress", &LoadBalancerStatus::ingress, json::kOmitEmpty));
  }
};

struct ServiceStatus {
  LoadBalancerStatus loadBalancer{};
  std::vector<meta::Condition> conditions{};

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
  NEROVA_JSON_CODEC(ServiceStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ServiceStatus", json::Field("loadBalancer", &ServiceStatus::loadBalancer, json::kOmitEmpty),
                        json::Field("conditions", &ServiceStatus::conditions, json::kOmitEmpty));
  }
};

struct Service {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  ServiceSpec spec{};
  ServiceStatus status{};

  friend bool operator==(const Service&, const Service&) = default;
  NEROVA_JSON_CODEC(Service);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Service", json::Inline(&Service::typeMeta),
                        json::Field("metadata", &Service::metadata, json::kOmitEmpty),
                        json::Field("spec", &Service::spec, json::kOmitEmpty),
                        json::Field("status", &Service::status, json::kOmitEmpty));
  }
};

/// A list of services; items is always written (null when absent).
struct ServiceList {
  meta::TypeMeta typeMeta{};
  meta::ListMeta metadata{};
  std::optional<std::vector<Service>> items{};

  friend bool operator==(const ServiceList&, const ServiceList&) = default;
  NEROVA_JSON_CODEC(ServiceList);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ServiceList", json::Inline(&ServiceList::typeMeta),
                        json::Field("metadata", &ServiceList::metadata, json::kOmitEmpty),
                        json::Field("items", &ServiceList::items));
  }
};

}  // namespace nerova::platform::k8s::core
