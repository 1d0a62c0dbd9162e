#pragma once
// platform/k8s/clusternetworkpolicy/cluster_network_policy.h: the cluster-wide policy records
// of the Kubernetes network-policy API (group "policy.networking.k8s.io", version v1alpha2),
// in the API server's JSON form.
//
//   ClusterNetworkPolicy, ClusterNetworkPolicyList   the kind and its list
//   ClusterNetworkPolicySpec       tier ("Admin" or "Baseline"), priority, subject, rules
//   ClusterNetworkPolicySubject    namespaces, or pods in namespaces
//   NamespacedPod                  a namespace selector and a pod selector
//   ClusterNetworkPolicyIngressRule / ...EgressRule   name, action, peers, protocols
//   ClusterNetworkPolicyIngressPeer / ...EgressPeer   namespaces, pods (egress also nodes,
//                                                     networks and domain names)
//   ClusterNetworkPolicyProtocol   one of tcp, udp, sctp (each with an optional destination
//                                  port) or a destination port name
//   Port, PortRange                a port number or an inclusive range
//
// tier, priority, subject and spec are always written, as are a rule's action and peer list
// (null when absent) and a range's ends; everything else is left out when empty. The status's
// conditions are always written (null when absent).

#include "lib/std/json/fields.h"
#include "platform/k8s/meta/condition.h"
#include "platform/k8s/meta/label_selector.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/type_meta.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::clusternetworkpolicy {

inline constexpr std::string_view kGroupName = "policy.networking.k8s.io";
inline constexpr std::string_view kVersion = "v1alpha2";
inline constexpr std::string_view kGroupVersion = "policy.networking.k8s.io/v1alpha2";
inline constexpr std::string_view kClusterNetworkPolicyKind = "ClusterNetworkPolicy";
inline constexpr std::string_view kClusterNetworkPolicyListKind = "ClusterNetworkPolicyList";
/// The resource name of the kind in request paths.
inline constexpr std::string_view kResource = "clusternetworkpolicies";

/// Tiers.
inline constexpr std::string_view kTierAdmin = "Admin";
inline constexpr std::string_view kTierBaseline = "Baseline";

/// Rule actions.
inline constexpr std::string_view kActionAccept = "Accept";
inline constexpr std::string_view kActionDeny = "Deny";
inline constexpr std::string_view kActionPass = "Pass";

/// Pods picked by podSelector within the namespaces picked by namespaceSelector; both always
/// written.
struct NamespacedPod {
  meta::LabelSelector namespaceSelector{};
  meta::LabelSelector podSelector{};

  friend bool operator==(const NamespacedPod&, const NamespacedPod&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NamespacedPod", json::Field("namespaceSelector", &NamespacedPod::namespaceSelector),
                        json::Field("podSelector", &NamespacedPod::podSelector));
  }
};

/// The pods a policy applies to: every pod of the namespaces picked, or the pods picked.
struct ClusterNetworkPolicySubject {
  std::optional<meta::LabelSelector> namespaces{};
  std::optional<NamespacedPod> pods{};

  friend bool operator==(const ClusterNetworkPolicySubject&, const ClusterNetworkPolicySubject&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ClusterNetworkPolicySubject",
                        json::Field("namespaces", &ClusterNetworkPolicySubject::namespaces, json::kOmitEmpty),
                        json::Field("pods", &ClusterNetworkPolicySubject::pods, json::kOmitEmpty));
  }
};

/// An inclusive port range; both ends always written.
struct PortRange {
  int32_t start = 0;
  int32_t end = 0;

  friend bool operator==(const PortRange&, const PortRange&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("PortRange", json::Field("start", &PortRange::start), json::Field("end", &PortRange::end));
  }
};

/// A destination port: a number, or a range.
struct Port {
  int32_t number = 0;
  std::optional<PortRange> range{};

  friend bool operator==(const Port&, const Port&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Port", json::Field("number", &Port::number, json::kOmitEmpty),
                        json::Field("range", &Port::range, json::kOmitEmpty));
  }
};

/// Traffic of one transport protocol, to a destination port when one is given.
struct ProtocolPort {
  std::optional<Port> destinationPort{};

  friend bool operator==(const ProtocolPort&, const ProtocolPort&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ProtocolPort",
                        json::Field("destinationPort", &ProtocolPort::destinationPort, json::kOmitEmpty));
  }
};

/// One protocol entry of a rule: exactly one member is meant to be set.
struct ClusterNetworkPolicyProtocol {
  std::optional<ProtocolPort> tcp{};
  std::optional<ProtocolPort> udp{};
  std::optional<ProtocolPort> sctp{};
  /// A named container port, any protocol.
  std::string destinationNamedPort{};

  friend bool operator==(const ClusterNetworkPolicyProtocol&, const ClusterNetworkPolicyProtocol&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using P = ClusterNetworkPolicyProtocol;
    return json::Fields("ClusterNetworkPolicyProtocol", json::Field("tcp", &P::tcp, json::kOmitEmpty),
                        json::Field("udp", &P::udp, json::kOmitEmpty), json::Field("sctp", &P::sctp, json::kOmitEmpty),
                        json::Field("destinationNamedPort", &P::destinationNamedPort, json::kOmitEmpty));
  }
};

struct ClusterNetworkPolicyIngressPeer {
  std::optional<meta::LabelSelector> namespaces{};
  std::optional<NamespacedPod> pods{};

  friend bool operator==(const ClusterNetworkPolicyIngressPeer&, const ClusterNetworkPolicyIngressPeer&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ClusterNetworkPolicyIngressPeer",
                        json::Field("namespaces", &ClusterNetworkPolicyIngressPeer::namespaces, json::kOmitEmpty),
                        json::Field("pods", &ClusterNetworkPolicyIngressPeer::pods, json::kOmitEmpty));
  }
};

struct ClusterNetworkPolicyEgressPeer {
  std::optional<meta::LabelSelector> namespaces{};
  std::optional<NamespacedPod> pods{};
  std::optional<meta::LabelSelector> nodes{};
  /// CIDR texts.
  std::vector<std::string> networks{};
  std::vector<std::string> domainNames{};

  friend bool operator==(const ClusterNetworkPolicyEgressPeer&, const ClusterNetworkPolicyEgressPeer&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using P = ClusterNetworkPolicyEgressPeer;
    return json::Fields("ClusterNetworkPolicyEgressPeer", json::Field("namespaces", &P::namespaces, json::kOmitEmpty),
                        json::Field("pods", &P::pods, json::kOmitEmpty),
                        json::Field("nodes", &P::nodes, json::kOmitEmpty),
                        json::Field("networks", &P::networks, json::kOmitEmpty),
                        json::Field("domainNames", &P::domainNames, json::kOmitEmpty));
  }
};

struct ClusterNetworkPolicyIngressRule {
  std::string name{};
  /// One of the kAction... texts.
  std::string action{};
  std::optional<std::vector<ClusterNetworkPolicyIngressPeer>> from{};
  std::vector<ClusterNetworkPolicyProtocol> protocols{};

  friend bool operator==(const ClusterNetworkPolicyIngressRule&, const ClusterNetworkPolicyIngressRule&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using R = ClusterNetworkPolicyIngressRule;
    return json::Fields("ClusterNetworkPolicyIngressRule", json::Field("name", &R::name, json::kOmitEmpty),
                        json::Field("action", &R::action), json::Field("from", &R::from),
                        json::Field("protocols", &R::protocols, json::kOmitEmpty));
  }
};

struct ClusterNetworkPolicyEgressRule {
  std::string name{};
  std::string action{};
  std::optional<std::vector<ClusterNetworkPolicyEgressPeer>> to{};
  std::vector<ClusterNetworkPolicyProtocol> protocols{};

  friend bool operator==(const ClusterNetworkPolicyEgressRule&, const ClusterNetworkPolicyEgressRule&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using R = ClusterNetworkPolicyEgressRule;
    return json::Fields("ClusterNetworkPolicyEgressRule", json::Field("name", &R::name, json::kOmitEmpty),
                        json::Field("action", &R::action), json::Field("to", &R::to),
                        json::Field("protocols", &R::protocols, json::kOmitEmpty));
  }
};

struct ClusterNetworkPolicySpec {
  /// kTierAdmin or kTierBaseline.
  std::string tier{};
  /// Lower numbers take precedence within a tier.
  int32_t priority = 0;
  ClusterNetworkPolicySubject subject{};
  std::vector<ClusterNetworkPolicyIngressRule> ingress{};
  std::vector<ClusterNetworkPolicyEgressRule> egress{};

  friend bool operator==(const ClusterNetworkPolicySpec&, const ClusterNetworkPolicySpec&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = ClusterNetworkPolicySpec;
    return json::Fields("ClusterNetworkPolicySpec", json::Field("tier", &S::tier),
                        json::Field("priority", &S::priority), json::Field("subject", &S::subject),
                        json::Field("ingress", &S::ingress, json::kOmitEmpty),
                        json::Field("egress", &S::egress, json::kOmitEmpty));
  }
};

struct ClusterNetworkPolicyStatus {
  std::optional<std::vector<meta::Condition>> conditions{};

  friend bool operator==(const ClusterNetworkPolicyStatus&, const ClusterNetworkPolicyStatus&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ClusterNetworkPolicyStatus",
                        json::Field("conditions", &ClusterNetworkPolicyStatus::conditions));
  }
};

struct ClusterNetworkPolicy {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  ClusterNetworkPolicySpec spec{};
  ClusterNetworkPolicyStatus status{};

  friend bool operator==(const ClusterNetworkPolicy&, const ClusterNetworkPolicy&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ClusterNetworkPolicy", json::Inline(&ClusterNetworkPolicy::typeMeta),
                        json::Field("metadata", &ClusterNetworkPolicy::metadata, json::kOmitEmpty),
                        json::Field("spec", &ClusterNetworkPolicy::spec),
                        json::Field("status", &ClusterNetworkPolicy::status, json::kOmitEmpty));
  }
};

/// A list of cluster network policies; items is always written (null when absent).
struct ClusterNetworkPolicyList {
  meta::TypeMeta typeMeta{};
  meta::ListMeta metadata{};
  std::optional<std::vector<ClusterNetworkPolicy>> items{};

  friend bool operator==(const ClusterNetworkPolicyList&, const ClusterNetworkPolicyList&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ClusterNetworkPolicyList", json::Inline(&ClusterNetworkPolicyList::typeMeta),
                        json::Field("metadata", &ClusterNetworkPolicyList::metadata, json::kOmitEmpty),
                        json::Field("items", &ClusterNetworkPolicyList::items));
  }
};

}  // namespace nerova::platform::k8s::clusternetworkpolicy
