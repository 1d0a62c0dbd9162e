#pragma once
// platform/k8s/core/node.h: the node records of the core API, and the whole object as read.
//
//   Node, NodeList        the kind and its list
//   NodeSpec              pod CIDRs, provider, schedulability
//   NodeStatus            addresses and conditions
//   NodeAddress, NodeCondition
//
//   NEROVA_TRY(Node node, json::Decode<Node>(body));
//   node.metadata.annotations["nerova.dev/IPv4Address"] = "10.0.0.1/24";
//   NEROVA_TRY(std::string update, json::Encode(node));  // the node as read, new annotations
//
// Nodes are written back whole, so a node keeps beside its typed view the object exactly as it
// was decoded (raw): members the records do not model (taints, capacity, node info, fields of
// a newer server) survive a read and a write. Encoding a node that carries raw writes raw with
// its "metadata" member replaced by the typed metadata (labels, annotations, resource version
// and the rest) and the changes made to the typed spec and status applied: a modelled member
// whose value changed is rewritten (or left out when it became empty), every other member of
// spec and status keeps its bytes. A node built here (raw empty) is written from its typed
// view. raw does not take part in equality.

#include "lib/std/errors/errors.h"
#include "lib/std/json/document.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/writer.h"
#include "platform/k8s/meta/list_meta.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/time.h"
#include "platform/k8s/meta/type_meta.h"
#include "lib/std/json/codec.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::core {

/// Address types of a node.
inline constexpr std::string_view kNodeHostName = "Hostname";
inline constexpr std::string_view kNodeInternalIP = "InternalIP";
inline constexpr std::string_view kNodeExternalIP = "ExternalIP";
inline constexpr std::string_view kNodeInternalDNS = "InternalDNS";
inline constexpr std::string_view kNodeExternalDNS = "ExternalDNS";

struct NodeSpec {
  /// The node's first pod CIDR; empty when none is allocated.
  std::string podCIDR{};
  /// Every pod CIDR of the node (one per address family), the first equal to podCIDR.
  std::vector<std::string> podCIDRs{};
  std::string providerID{};
  bool unschedulable = false;

  friend bool operator==(const NodeSpec&, const NodeSpec&) = default;
  NEROVA_JSON_CODEC(NodeSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NodeSpec", json::Field("podCIDR", &NodeSpec::podCIDR, json::kOmitEmpty),
                        json::Field("podCIDRs", &NodeSpec::podCIDRs, json::kOmitEmpty),
                        json::Field("providerID", &NodeSpec::providerID, json::kOmitEmpty),
                        json::Field("unschedulable", &NodeSpec::unschedulable, json::kOmitEmpty));
  }
};

/// One address of a node: a kNode... type and the address text; both always written.
struct NodeAddress {
  std::string type{};
  std::string address{};

  friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
  NEROVA_JSON_CODEC(NodeAddress);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NodeAddress", json::Field("type", &NodeAddress::type),
                        json::Field("address", &NodeAddress::address));
  }
};

/// A node condition ("Ready", "NetworkUnavailable"...); both times are always written (null
/// when zero).
struct NodeCondition {
  std::string type{};
  std::string status{};
  meta::Time lastHeartbeatTime{};
  meta::Time lastTransitionTime{};
  std::string reason{};
  std::string message{};

  friend bool operator==(const NodeCondition&, const NodeCondition&) = default;
  NEROVA_JSON_CODEC(NodeCondition);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NodeCondition", json::Field("type", &NodeCondition::type),
                        json::Field("status", &NodeCondition::status),
                        json::Field("lastHeartbeatTime", &NodeCondition::lastHeartbeatTime),
                        json::Field("lastTransitionTime", &NodeCondition::lastTransitionTime),
                        json::Field("reason", &NodeCondition::reason, json::kOmitEmpty),
                        json::Field("message", &NodeCondition::message, json::kOmitEmpty));
  }
};

struct NodeStatus {
  std::vector<NodeCondition> conditions{};
  std::vector<NodeAddress> addresses{};

  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
  NEROVA_JSON_CODEC(NodeStatus);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NodeStatus", json::Field("conditions", &NodeStatus::conditions, json::kOmitEmpty),
                        json::Field("addresses", &NodeStatus::addresses, json::kOmitEmpty));
  }
};

/// A Kubernetes node: the typed view, and the object as decoded (see the file comment).
struct Node {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  NodeSpec spec{};
  NodeStatus status{};
  /// The whole object as it was decoded; empty for a node built here.
  stdx::json::RawJson raw{};

  static constexpr std::string_view kJsonTypeName = "Node";

  /// Compares the typed view only.
  friend bool operator==(const Node& a, const Node& b) {
    return a.typeMeta == b.typeMeta && a.metadata == b.metadata && a.spec == b.spec && a.status == b.status;
  }
};

// JSON hooks (lib/std/json): decoding fills the typed view and keeps the object's bytes in
// raw; encoding is described in the file comment.
void JsonEncode(stdx::json::Writer& w, const Node& value);
Result<void> JsonDecode(const stdx::json::Value& node, Node& value);

/// A list of nodes; items is always written (null when absent). Each item keeps its own raw.
struct NodeList {
  meta::TypeMeta typeMeta{};
  meta::ListMeta metadata{};
  std::optional<std::vector<Node>> items{};

  friend bool operator==(const NodeList&, const NodeList&) = default;
  NEROVA_JSON_CODEC(NodeList);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("NodeList", json::Inline(&NodeList::typeMeta),
                        json::Field("metadata", &NodeList::metadata, json::kOmitEmpty),
                        json::Field("items", &NodeList::items));
  }
};

}  // namespace nerova::platform::k8s::core
