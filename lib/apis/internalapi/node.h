#pragma once
// lib/apis/internalapi/node.h: the internal Node kind, one object per cluster node.
//
//   Node, NodeList       the kind (cluster-wide) and its list, over the resource frame
//   NodeSpec             BGP settings, tunnel addresses, orchestrator references, addresses,
//                        interfaces and WireGuard settings
//   NodeBGPSpec, OrchRef, NodeWireguardSpec, NodeAddress, NodeInterface, NodeStatus
//
//   Node node{.typeMeta = {.kind = std::string(kKindNode), .apiVersion = std::string(api::constants::kGroupVersion)},
//             .metadata = {.name = "node-1"},
//             .spec = {.orchRefs = std::vector<OrchRef>{{.nodeName = "node-1", .orchestrator = "k8s"}}}};
//   json::Encode(node);
//   // {"kind":"Node","apiVersion":"nerova.dev/v3","metadata":{"name":"node-1","creationTimestamp":null},
//   //  "spec":{"orchRefs":[{"nodeName":"node-1","orchestrator":"k8s"}]},"status":{}}
//
// Node is an internal kind: it shares the group and version of the served kinds but is not
// registered with the type scheme and has no resource definition. The producers set its type
// metadata. "spec" and "status" are always written; every list is left out when empty and
// optional so that an absent list stays apart from a present empty one through copies.
//
// Validation tags: the rule names of the resource validator, in each field's descriptor. A
// field left out of the JSON when empty skips its rule when empty ("omitempty,..."). The
// elements of orchRefs, addresses and interfaces carry rules of their own, but those lists do
// not ask for them to be examined (no "dive"). A present BGP or WireGuard record is examined
// field by field.

#include "api/constants/constants.h"
#include "api/frame.h"
#include "api/numorstring/asnumber.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::apis::internalapi {

using api::DeepCopy;
using api::DeepCopyInto;
using api::DeepCopyObject;

/// The kind and list-kind names of Node.
inline constexpr std::string_view kKindNode = "Node";
inline constexpr std::string_view kKindNodeList = "NodeList";

/// The address types of NodeAddress.type.
inline constexpr std::string_view kNerovaNodeIP = "NerovaNodeIP";
inline constexpr std::string_view kInternalIP = "InternalIP";
inline constexpr std::string_view kExternalIP = "ExternalIP";

/// The orchestrator name of Kubernetes in OrchRef.orchestrator.
inline constexpr std::string_view kOrchestratorKubernetes = "k8s";

/// A node's BGP settings.
struct NodeBGPSpec {
  /// The node's own AS number; absent means the cluster's default.
  std::optional<api::numorstring::ASNumber> asNumber{};
  /// The node's IPv4 address, with or without prefix length.
  std::string ipv4Address{};
  /// The node's IPv6 address, with or without prefix length.
  std::string ipv6Address{};
  /// The address of the node's IP-in-IP tunnel.
  std::string ipv4IPIPTunnelAddr{};
  /// The route-reflector cluster ID, in dotted IPv4 form.
  std::string routeReflectorClusterID{};

  friend bool operator==(const NodeBGPSpec&, const NodeBGPSpec&) = default;
  NEROVA_JSON_CODEC(NodeBGPSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using B = NodeBGPSpec;
    return json::Fields("NodeBGPSpec", json::Field("asNumber", &B::asNumber, json::kOmitEmpty, "omitempty"),
                        json::Field("ipv4Address", &B::ipv4Address, json::kOmitEmpty, "omitempty,cidrv4"),
                        json::Field("ipv6Address", &B::ipv6Address, json::kOmitEmpty, "omitempty,cidrv6"),
                        json::Field("ipv4IPIPTunnelAddr", &B::ipv4IPIPTunnelAddr, json::kOmitEmpty, "omitempty,ipv4"),
                        json::Field("routeReflectorClusterID", &B::routeReflectorClusterID, json::kOmitEmpty,
                                    "omitempty,ipv4"));
  }
};

/// The node's identity in one orchestrator.
struct OrchRef {
  /// The node's name in that orchestrator.
  std::string nodeName{};
  /// The orchestrator; "k8s" for Kubernetes. Always written.
  std::string orchestrator{};

  friend bool operator==(const OrchRef&, const OrchRef&) = default;
  NEROVA_JSON_CODEC(OrchRef);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("OrchRef", json::Field("nodeName", &OrchRef::nodeName, json::kOmitEmpty, "omitempty"),
                        json::Field("orchestrator", &OrchRef::orchestrator));
  }
};

/// The addresses of the node's WireGuard interfaces.
struct NodeWireguardSpec {
  std::string interfaceIPv4Address{};
  std::string interfaceIPv6Address{};

  friend bool operator==(const NodeWireguardSpec&, const NodeWireguardSpec&) = default;
  NEROVA_JSON_CODEC(NodeWireguardSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using W = NodeWireguardSpec;
    return json::Fields(
        "NodeWireguardSpec",
        json::Field("interfaceIPv4Address", &W::interfaceIPv4Address, json::kOmitEmpty, "omitempty,ipv4"),
        json::Field("interfaceIPv6Address", &W::interfaceIPv6Address, json::kOmitEmpty, "omitempty,ipv6"));
  }
};

/// One address known for the node.
struct NodeAddress {
  /// An address or a network. Always written.
  std::string address{};
  /// "NerovaNodeIP" for the node's own BGP addresses, "InternalIP" and "ExternalIP" for the
  /// Kubernetes node addresses of those types.
  std::string type{};

  friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
  NEROVA_JSON_CODEC(NodeAddress);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NodeAddress", json::Field("address", &NodeAddress::address, "net"),
                        json::Field("type", &NodeAddress::type, json::kOmitEmpty, "omitempty,ipType"));
  }
};

/// One network interface of the node, with its addresses.
struct NodeInterface {
  std::string name{};
  std::optional<std::vector<std::string>> addresses{};

  friend bool operator==(const NodeInterface&, const NodeInterface&) = default;
  NEROVA_JSON_CODEC(NodeInterface);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NodeInterface", json::Field("name", &NodeInterface::name, json::kOmitEmpty, "omitempty,name"),
                        json::Field("addresses", &NodeInterface::addresses, json::kOmitEmpty, "omitempty"));
  }
};

/// The desired state of a node.
struct NodeSpec {
  /// BGP settings; absent when the node runs no BGP.
  std::optional<NodeBGPSpec> bgp{};
  /// The address of the node's IPv4 VXLAN tunnel device.
  std::string ipv4VXLANTunnelAddr{};
  /// The MAC address of the IPv4 VXLAN tunnel device.
  std::string vxlanTunnelMACAddr{};
  /// The address of the node's IPv6 VXLAN tunnel device.
  std::string ipv6VXLANTunnelAddr{};
  /// The MAC address of the IPv6 VXLAN tunnel device.
  std::string vxlanTunnelMACAddrV6{};
  /// The node's identity in each orchestrator.
  std::optional<std::vector<OrchRef>> orchRefs{};
  /// WireGuard interface addresses.
  std::optional<NodeWireguardSpec> wireguard{};
  /// Every address known for the node.
  std::optional<std::vector<NodeAddress>> addresses{};
  /// The node's network interfaces.
  std::optional<std::vector<NodeInterface>> interfaces{};

  friend bool operator==(const NodeSpec&, const NodeSpec&) = default;
  NEROVA_JSON_CODEC(NodeSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = NodeSpec;
    return json::Fields("NodeSpec", json::Field("bgp", &S::bgp, json::kOmitEmpty, "omitempty"),
                        json::Field("ipv4VXLANTunnelAddr", &S::ipv4VXLANTunnelAddr, json::kOmitEmpty, "omitempty,ipv4"),
                        json::Field("vxlanTunnelMACAddr", &S::vxlanTunnelMACAddr, json::kOmitEmpty, "omitempty,mac"),
                        json::Field("ipv6VXLANTunnelAddr", &S::ipv6VXLANTunnelAddr, json::kOmitEmpty, "omitempty,ipv6"),
                        json::Field("vxlanTunnelMACAddrV6", &S::vxlanTunnelMACAddrV6, json::kOmitEmpty, "omitempty,mac"),
                        json::Field("orchRefs", &S::orchRefs, json::kOmitEmpty, "omitempty"),
                        json::Field("wireguard", &S::wireguard, json::kOmitEmpty, "omitempty"),
                        json::Field("addresses", &S::addresses, json::kOmitEmpty, "omitempty"),
                        json::Field("interfaces", &S::interfaces, json::kOmitEmpty, "omitempty"));
  }
};

/// What the node reports about itself.
struct NodeStatus {
  /// The public key of the node's IPv4 WireGuard device.
  std::string wireguardPublicKey{};
  /// The public key of the node's IPv6 WireGuard device.
  std::string wireguardPublicKeyV6{};
  /// The pod CIDRs that the orchestrator gave the node.
  std::optional<std::vector<std::string>> podCIDRs{};

  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
  NEROVA_JSON_CODEC(NodeStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = NodeStatus;
    return json::Fields(
        "NodeStatus",
        json::Field("wireguardPublicKey", &S::wireguardPublicKey, json::kOmitEmpty, "omitempty,wireguardPublicKey"),
        json::Field("wireguardPublicKeyV6", &S::wireguardPublicKeyV6, json::kOmitEmpty, "omitempty,wireguardPublicKey"),
        json::Field("podCIDRs", &S::podCIDRs, json::kOmitEmpty, "omitempty"));
  }
};

/// Node: one cluster node. Cluster-wide; spec and status are always written.
NEROVA_API_KIND_WITH_STATUS(Node, NodeStatus, ::nerova::stdx::json::Omit::kNever);

}  // namespace nerova::apis::internalapi
