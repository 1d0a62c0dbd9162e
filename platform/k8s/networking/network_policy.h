#pragma once
// platform/k8s/networking/network_policy.h: the network policy records of the Kubernetes
// networking API (group "networking.k8s.io", version v1), with the API server's JSON form.
//
//   NetworkPolicy, NetworkPolicyList   the kind and its list
//   NetworkPolicySpec                  pod selector, ingress and egress rules, policy types
//   NetworkPolicyIngressRule / NetworkPolicyEgressRule   ports and peers of one rule
//   NetworkPolicyPeer                  pod and namespace selectors, or an IP block
//   NetworkPolicyPort                  protocol, port (number or name) and end of a port range
//   IPBlock                            a CIDR with exceptions
//
//   NetworkPolicy np{.typeMeta = {.kind = "NetworkPolicy", .apiVersion = std::string(kGroupVersion)}};
//   np.spec.ingress.push_back({.from = {{.ipBlock = IPBlock{.cidr = "10.0.0.0/8"}}}});
//   json::Encode(np);  // {"kind":"NetworkPolicy",...,"spec":{"podSelector":{},"ingress":[{"from":[...]}]}}
//
// Every list and optional member is left out when empty or absent; the resource spec, its pod selector
// and the metadata are records held by value, so always written ("{}" when empty), and an IP
// block always writes its cidr. An empty or absent peer list matches every peer, an empty or
// absent port list every port. Records are plain values: a copy shares nothing with its source.

#include "lib/std/json/fields.h"
#include "platform/k8s/meta/int_or_string.h"
#include "platform/k8s/meta/label_selector.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/type_meta.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::networking {

/// The networking API group and the API version text of its network policy kind.
inline constexpr std::string_view kGroupName = "networking.k8s.io";
inline constexpr std::string_view kGroupVersion = "networking.k8s.io/v1";
/// The kind name of a network policy.
inline constexpr std::string_view kNetworkPolicyKind = "NetworkPolicy";

/// A direction a policy governs: kPolicyTypeIngress or kPolicyTypeEgress.
using PolicyType = std::string;
inline constexpr std::string_view kPolicyTypeIngress = "Ingress";
inline constexpr std::string_view kPolicyTypeEgress = "Egress";

/// The IP protocol of a port: "TCP" (the meaning of an absent protocol), "UDP" or "SCTP".
using Protocol = std::string;
inline constexpr std::string_view kProtocolTCP = "TCP";
inline constexpr std::string_view kProtocolUDP = "UDP";
inline constexpr std::string_view kProtocolSCTP = "SCTP";

/// A CIDR and the CIDRs inside it that are left out.
struct IPBlock {
  /// Always written.
  std::string cidr{};
  std::vector<std::string> except{};

  friend bool operator==(const IPBlock&, const IPBlock&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("IPBlock", json::Field("cidr", &IPBlock::cidr),
                        json::Field("except", &IPBlock::except, json::kOmitEmpty));
  }
};

/// One peer: pods picked by podSelector within the namespaces picked by namespaceSelector, or
/// the addresses of ipBlock alone.
struct NetworkPolicyPeer {
  std::optional<meta::LabelSelector> podSelector{};
  std::optional<meta::LabelSelector> namespaceSelector{};
  std::optional<IPBlock> ipBlock{};

  friend bool operator==(const NetworkPolicyPeer&, const NetworkPolicyPeer&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NetworkPolicyPeer",
                        json::Field("podSelector", &NetworkPolicyPeer::podSelector, json::kOmitEmpty),
                        json::Field("namespaceSelector", &NetworkPolicyPeer::namespaceSelector, json::kOmitEmpty),
                        json::Field("ipBlock", &NetworkPolicyPeer::ipBlock, json::kOmitEmpty));
  }
};

/// One port, or a range from a numeric port to endPort inclusive; an absent port matches every
/// port.
struct NetworkPolicyPort {
  std::optional<Protocol> protocol{};
  std::optional<meta::IntOrString> port{};
  std::optional<int32_t> endPort{};

  friend bool operator==(const NetworkPolicyPort&, const NetworkPolicyPort&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NetworkPolicyPort", json::Field("protocol", &NetworkPolicyPort::protocol, json::kOmitEmpty),
                        json::Field("port", &NetworkPolicyPort::port, json::kOmitEmpty),
                        json::Field("endPort", &NetworkPolicyPort::endPort, json::kOmitEmpty));
  }
};

/// Traffic allowed in: from any of the peers, to any of the ports.
struct NetworkPolicyIngressRule {
  std::vector<NetworkPolicyPort> ports{};
  std::vector<NetworkPolicyPeer> from{};

  friend bool operator==(const NetworkPolicyIngressRule&, const NetworkPolicyIngressRule&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NetworkPolicyIngressRule",
                        json::Field("ports", &NetworkPolicyIngressRule::ports, json::kOmitEmpty),
                        json::Field("from", &NetworkPolicyIngressRule::from, json::kOmitEmpty));
  }
};

/// Traffic allowed out: to any of the peers, on any of the ports.
struct NetworkPolicyEgressRule {
  std::vector<NetworkPolicyPort> ports{};
  std::vector<NetworkPolicyPeer> to{};

  friend bool operator==(const NetworkPolicyEgressRule&, const NetworkPolicyEgressRule&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NetworkPolicyEgressRule",
                        json::Field("ports", &NetworkPolicyEgressRule::ports, json::kOmitEmpty),
                        json::Field("to", &NetworkPolicyEgressRule::to, json::kOmitEmpty));
  }
};

/// The pods a policy applies to and the traffic it allows.
struct NetworkPolicySpec {
  /// Pods of the policy's namespace; the empty selector picks all of them. Always written.
  meta::LabelSelector podSelector{};
  std::vector<NetworkPolicyIngressRule> ingress{};
  std::vector<NetworkPolicyEgressRule> egress{};
  std::vector<PolicyType> policyTypes{};

  friend bool operator==(const NetworkPolicySpec&, const NetworkPolicySpec&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NetworkPolicySpec", json::Field("podSelector", &NetworkPolicySpec::podSelector),
                        json::Field("ingress", &NetworkPolicySpec::ingress, json::kOmitEmpty),
                        json::Field("egress", &NetworkPolicySpec::egress, json::kOmitEmpty),
                        json::Field("policyTypes", &NetworkPolicySpec::policyTypes, json::kOmitEmpty));
  }
};

/// A Kubernetes network policy.
struct NetworkPolicy {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  NetworkPolicySpec spec{};

  friend bool operator==(const NetworkPolicy&, const NetworkPolicy&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NetworkPolicy", json::Inline(&NetworkPolicy::typeMeta),
                        json::Field("metadata", &NetworkPolicy::metadata, json::kOmitEmpty),
                        json::Field("spec", &NetworkPolicy::spec, json::kOmitEmpty));
  }
};

/// A list of network policies; items is always written (null when absent).
struct NetworkPolicyList {
  meta::TypeMeta typeMeta{};
  meta::ListMeta metadata{};
  std::optional<std::vector<NetworkPolicy>> items{};

  friend bool operator==(const NetworkPolicyList&, const NetworkPolicyList&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NetworkPolicyList", json::Inline(&NetworkPolicyList::typeMeta),
                        json::Field("metadata", &NetworkPolicyList::metadata, json::kOmitEmpty),
                        json::Field("items", &NetworkPolicyList::items));
  }
};

}  // namespace nerova::platform::k8s::networking
