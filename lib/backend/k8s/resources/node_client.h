#pragma once
// lib/backend/k8s/resources/node_client.h: the system's Node kind presented from Kubernetes
// nodes, its owned fields kept in annotations of the node.
//
//   NewNodeClient                the per-kind client of the kind "Node"
//   K8sNodeToNerova              a Kubernetes node -> its Node pair
//   MergeNerovaNodeIntoK8sNode   a Node's owned fields -> the node's annotations
//   NodeAnnotation               "<annotation domain>/<name>", the key of an owned annotation
//
//   auto nodes = NewNodeClient(clientset, /*usePodCIDR=*/false);
//   NEROVA_TRY(model::KVPair node, nodes->Get(ctx, model::ResourceKey{.name = "node-1", .kind = "Node"}, ""));
//   internalapi::Node changed = *node.value.Get<internalapi::Node>();
//   changed.spec.ipv4VXLANTunnelAddr = "10.244.3.1";
//   node.value = model::Value::Make(std::move(changed));
//   NEROVA_TRY(node, nodes->Update(ctx, node));   // only nerova.dev/* annotations change
//
// Annotations (all under the annotation domain) and the Node fields they carry:
//   IPv4Address, IPv6Address, ASNumber,        `spec.bgp` (ASNumber read in plain or dotted form,
//   RouteReflectorClusterID, IPv4IPIPTunnelAddr    written in plain decimal)
//   IPv4WireguardInterfaceAddr, IPv6WireguardInterfaceAddr   `spec.wireguard`
//   IPv4VXLANTunnelAddr, VXLANTunnelMACAddr, IPv6VXLANTunnelAddr, VXLANTunnelMACAddrV6   `spec`
//   WireguardPublicKey, WireguardPublicKeyV6   `status`
//   Interfaces                                  `spec.interfaces`, as JSON
//   labels, annotations                         the Node's own labels and annotations
// Reading checks each address (lib/net/validate.h) and drops, with an Info line, a value that
// fails, field by field; it never fails for one. The Kubernetes node's labels are shown merged
// into the Node's labels and remembered in the Node's annotation kube-labels; the node's
// InternalIP and ExternalIP addresses, its pod CIDRs and one orchestrator reference "k8s" are
// filled in and never written. With usePodCIDR the IPIP tunnel address (and, with a WireGuard
// key, the WireGuard IPv4 address) is the pod CIDR's address with one added to its last byte.
//
// Writing reads the node, merges the Node into its annotations and PUTs the kept document to
// the node's status subresource: the node's own labels, `spec`, `status`, taints, conditions and
// unknown fields go back as they were read. A label that kube-labels says came from
// Kubernetes is never stored (a changed value is ignored with a warning); kube-labels that is
// no JSON object fails the write before anything is sent. The pair's revision is not compared:
// a write by someone else between the client's read and its PUT gives an update conflict, but
// a Node read long ago overwrites newer owned annotations.
//
// The client keeps no state between calls and serves any number of tasks at once; it must
// outlive the watches it hands out.

#include "lib/apis/internalapi/node.h"
#include "lib/backend/k8s/resources/native_clients.h"
#include "lib/backend/k8s/resources/resource_client.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/core/node.h"

#include <string>
#include <string_view>

namespace nerova::backend::k8s::resources {

/// The annotation domain, a slash and name.
std::string NodeAnnotation(std::string_view name);

/// The node client over clientset's nodes; usePodCIDR takes the IPIP tunnel address from each
/// node's pod CIDR.
K8sResourceClientPtr NewNodeClient(ClientsetPtr clientset, bool usePodCIDR);

/// The pair of node (see the file comment): key Node(<name>), the node's resource version and
/// UID. Fails only when the labels do not encode, or with usePodCIDR when the pod CIDR does
/// not parse.
Result<model::KVPair> K8sNodeToNerova(const platform::k8s::core::Node& k8sNode, bool usePodCIDR);

/// k8sNode with node's owned fields written into its annotations (removed where node has them
/// empty); node is not changed. Fails when node's kube-labels is not a JSON object of texts.
Result<platform::k8s::core::Node> MergeNerovaNodeIntoK8sNode(const apis::internalapi::Node& node,
                                                             platform::k8s::core::Node k8sNode);

/// The IPIP tunnel address of a pod CIDR: its address as written with one added to the last
/// byte alone (255 wraps to 0); "" for an IPv6 CIDR; the parse error for one that does not parse.
Result<std::string> StaticTunnelAddress(std::string_view nodeName, std::string_view podCIDR);

}  // namespace nerova::backend::k8s::resources
