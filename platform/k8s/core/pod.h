#pragma once
// platform/k8s/core/pod.h: the pod records of the core API, in the API server's JSON form.
//
//   Pod, PodList          the kind and its list
//   PodSpec               node, host networking, service account, containers and init containers
//   Container, ContainerPort
//   PodStatus, PodIP, PodCondition
//
//   auto pod = json::Decode<Pod>(text);
//   if (pod && !pod->spec.hostNetwork && !pod->spec.nodeName.empty()) { ... }
//
// The record models what the system reads; other members of a served pod are not kept. Pods
// are only ever changed through patches of their annotations, never written back whole.
// containers is always written (null when absent); every other list, text and flag is left out
// when empty.

#include "lib/std/json/fields.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/time.h"
#include "platform/k8s/meta/type_meta.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::core {

/// Pod phases.
inline constexpr std::string_view kPodPending = "Pending";
inline constexpr std::string_view kPodRunning = "Running";
inline constexpr std::string_view kPodSucceeded = "Succeeded";
inline constexpr std::string_view kPodFailed = "Failed";
inline constexpr std::string_view kPodUnknown = "Unknown";

/// A port a container listens on; containerPort is always written.
struct ContainerPort {
  std::string name{};
  /// The node port mapped to it; 0 for none.
  int32_t hostPort = 0;
  int32_t containerPort = 0;
  /// "TCP", "UDP" or "SCTP"; empty means "TCP".
  std::string protocol{};
  std::string hostIP{};

  friend bool operator==(const ContainerPort&, const ContainerPort&) = default;
  NEROVA_JSON_CODEC(ContainerPort);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ContainerPort", json::Field("name", &ContainerPort::name, json::kOmitEmpty),
                        json::Field("hostPort", &ContainerPort::hostPort, json::kOmitEmpty),
                        json::Field("containerPort", &ContainerPort::containerPort),
                        json::Field("protocol", &ContainerPort::protocol, json::kOmitEmpty),
                        json::Field("hostIP", &ContainerPort::hostIP, json::kOmitEmpty));
  }
};

/// One container of a pod; name is always written.
struct Container {
  std::string name{};
  std::string image{};
  std::vector<ContainerPort> ports{};

  friend bool operator==(const Container&, const Container&) = default;
  NEROVA_JSON_CODEC(Container);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Container", json::Field("name", &Container::name),
                        json::Field("image", &Container::image, json::kOmitEmpty),
                        json::Field("ports", &Container::ports, json::kOmitEmpty));
  }
};

struct PodSpec {
  std::vector<Container> initContainers{};
  /// Always written; null when absent.
  std::optional<std::vector<Container>> containers{};
  std::string serviceAccountName{};
  /// The node the pod is scheduled to; empty until it is scheduled.
  std::string nodeName{};
  /// Whether the pod uses the node's own network namespace.
  bool hostNetwork = false;

  friend bool operator==(const PodSpec&, const PodSpec&) = default;
  NEROVA_JSON_CODEC(PodSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("PodSpec", json::Field("initContainers", &PodSpec::initContainers, json::kOmitEmpty),
                        json::Field("containers", &PodSpec::containers),
                        json::Field("serviceAccountName", &PodSpec::serviceAccountName, json::kOmitEmpty),
                        json::Field("nodeName", &PodSpec::nodeName, json::kOmitEmpty),
                        json::Field("hostNetwork", &PodSpec::hostNetwork, json::kOmitEmpty));
  }
};

/// One address of a pod.
struct PodIP {
  std::string ip{};

  friend bool operator==(const PodIP&, const PodIP&) = default;
  NEROVA_JSON_CODEC(PodIP);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("PodIP", json::Field("ip", &PodIP::ip, json::kOmitEmpty));
  }
};

/// A pod condition ("Ready", "PodScheduled"...); both times are always written (null when zero).
struct PodCondition {
  std::string type{};
  std::string status{};
  meta::Time lastProbeTime{};
  meta::Time lastTransitionTime{};
  std::string reason{};
  std::string message{};

  friend bool operator==(const PodCondition&, const PodCondition&) = default;
  NEROVA_JSON_CODEC(PodCondition);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("PodCondition", json::Field("type", &PodCondition::type),
                        json::Field("status", &PodCondition::status),
                        json::Field("lastProbeTime", &PodCondition::lastProbeTime),
                        json::Field("lastTransitionTime", &PodCondition::lastTransitionTime),
                        json::Field("reason", &PodCondition::reason, json::kOmitEmpty),
                        json::Field("message", &PodCondition::message, json::kOmitEmpty));
  }
};

struct PodStatus {
  /// One of the kPod... phases; empty when the server has not set one.
  std::string phase{};
  std::vector<PodCondition> conditions{};
  std::string hostIP{};
  /// The pod's first address; empty until one is assigned.
  std::string podIP{};
  /// Every address of the pod, the first one equal to podIP.
  std::vector<PodIP> podIPs{};
  std::optional<meta::Time> startTime{};

  friend bool operator==(const PodStatus&, const PodStatus&) = default;
  NEROVA_JSON_CODEC(PodStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("PodStatus", json::Field("phase", &PodStatus::phase, json::kOmitEmpty),
                        json::Field("conditions", &PodStatus::conditions, json::kOmitEmpty),
                        json::Field("hostIP", &PodStatus::hostIP, json::kOmitEmpty),
                        json::Field("podIP", &PodStatus::podIP, json::kOmitEmpty),
                        json::Field("podIPs", &PodStatus::podIPs, json::kOmitEmpty),
                        json::Field("startTime", &PodStatus::startTime, json::kOmitEmpty));
  }
};

struct Pod {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  PodSpec spec{};
  PodStatus status{};

  friend bool operator==(const Pod&, const Pod&) = default;
  NEROVA_JSON_CODEC(Pod);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Pod", json::Inline(&Pod::typeMeta), json::Field("metadata", &Pod::metadata, json::kOmitEmpty),
                        json::Field("spec", &Pod::spec, json::kOmitEmpty),
                        json::Field("status", &Pod::status, json::kOmitEmpty));
  }
};

/// A list of pods; items is always written (null when absent).
struct PodList {
  meta::TypeMeta typeMeta{};
  meta::ListMeta metadata{};
  std::optional<std::vector<Pod>> items{};

  friend bool operator==(const PodList&, const PodList&) = default;
  NEROVA_JSON_CODEC(PodList);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("PodList", json::Inline(&PodList::typeMeta),
                        json::Field("metadata", &PodList::metadata, json::kOmitEmpty),
                        json::Field("items", &PodList::items));
  }
};

}  // namespace nerova::platform::k8s::core
