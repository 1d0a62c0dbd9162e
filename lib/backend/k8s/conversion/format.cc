/*
 * Renders Kubernetes policy types as text in the style of Go's struct printing, for use in
 * messages about rules. Each overload hands its fields to the printer in a fixed order, and nested
 * records are meant to be printed by the overload for their own type, from a whole rule down to a
 * single port or selector. The overloads sit in the namespaces of the types they print, so
 * argument-dependent lookup can find them.
 */
#include "lib/backend/k8s/conversion/format.h"

namespace nerova::platform::k8s::meta {
using stdx::gofmt::Field;
// The quoted names are the text that gets printed and need not match the C++ members: operatorName
// shows as Operator. Renaming a member leaves the output alone, while changing a quoted name or
// the order of the fields changes it.
void FormatGo(stdx::gofmt::Printer& p, const LabelSelectorRequirement& requirement) {
  p.Struct(Field("Key", requirement.key), Field("Operator", requirement.operatorName),
           Field("Values", requirement.values));
}
void FormatGo(stdx::gofmt::Printer& p, const LabelSelector& selector) {
  std::string labels = "map[";
  bool first = true;
  for (const auto& [key, value] : selector.matchLabels) {
    // The space goes before every pair but the first, so one label app=web gives map[app:web] and
    // no labels give map[]. Pairs appear in the iteration order of matchLabels.
    labels.append(first ? "" : " ").append(key).append(":").append(value);
    first = false;
  }
  labels += "]";
  // The labels are passed on as finished text, while the expressions go to the printer as a list
  // of records.
  p.Struct(Field("MatchLabels", labels), Field("MatchExpressions", selector.matchExpressions));
}
// Prints the bare number or name instead of a record with braces, so a port reads as Port:80 or
// Port:web.
void FormatGo(stdx::gofmt::Printer& p, const IntOrString& value) { p.String(value.String()); }
}  // namespace nerova::platform::k8s::meta

namespace nerova::platform::k8s::networking {
using stdx::gofmt::Field;
void FormatGo(stdx::gofmt::Printer& p, const IPBlock& block) {
  p.Struct(Field("CIDR", block.cidr), Field("Except", block.except));
}
void FormatGo(stdx::gofmt::Printer& p, const NetworkPolicyPeer& peer) {
  p.Struct(Field("PodSelector", peer.podSelector), Field("NamespaceSelector", peer.namespaceSelector),
           Field("IPBlock", peer.ipBlock));
}
void FormatGo(stdx::gofmt::Printer& p, const NetworkPolicyPort& port) {
  p.Struct(Field("Protocol", port.protocol), Field("Port", port.port), Field("EndPort", port.endPort));
}
void FormatGo(stdx::gofmt::Printer& p, const NetworkPolicyIngressRule& rule) {
  p.Struct(Field("Ports", rule.ports), Field("From", rule.from));
}
void FormatGo(stdx::gofmt::Printer& p, const NetworkPolicyEgressRule& rule) {
  p.Struct(Field("Ports", rule.ports), Field("To", rule.to));
}
}  // namespace nerova::platform::k8s::networking

namespace nerova::platform::k8s::clusternetworkpolicy {
using stdx::gofmt::Field;
void FormatGo(stdx::gofmt::Printer& p, const NamespacedPod& pod) {
  p.Struct(Field("NamespaceSelector", pod.namespaceSelector), Field("PodSelector", pod.podSelector));
}
// A range from 8080 to 8090 prints as {Start:8080 End:8090}.
void FormatGo(stdx::gofmt::Printer& p, const PortRange& range) {
  p.Struct(Field("Start", range.start), Field("End", range.end));
}
void FormatGo(stdx::gofmt::Printer& p, const Port& port) {
  p.Struct(Field("Number", port.number), Field("Range", port.range));
}
void FormatGo(stdx::gofmt::Printer& p, const ProtocolPort& port) {
  p.Struct(Field("DestinationPort", port.destinationPort));
}
void FormatGo(stdx::gofmt::Printer& p, const ClusterNetworkPolicyProtocol& protocol) {
  p.Struct(Field("TCP", protocol.tcp), Field("UDP", protocol.udp), Field("SCTP", protocol.sctp),
           Field("DestinationNamedPort", protocol.destinationNamedPort));
}
void FormatGo(stdx::gofmt::Printer& p, const ClusterNetworkPolicyIngressPeer& peer) {
  p.Struct(Field("Namespaces", peer.namespaces), Field("Pods", peer.pods));
}
void FormatGo(stdx::gofmt::Printer& p, const ClusterNetworkPolicyEgressPeer& peer) {
  // Egress peers have three more kinds of target than ingress peers, and all five fields are
  // printed whichever one is set.
  p.Struct(Field("Namespaces", peer.namespaces), Field("Pods", peer.pods), Field("Nodes", peer.nodes),
           Field("Networks", peer.networks), Field("DomainNames", peer.domainNames));
}
void FormatGo(stdx::gofmt::Printer& p, const ClusterNetworkPolicyIngressRule& rule) {
  p.Struct(Field("Name", rule.name), Field("Action", rule.action), Field("From", rule.from),
           Field("Protocols", rule.protocols));
}
void FormatGo(stdx::gofmt::Printer& p, const ClusterNetworkPolicyEgressRule& rule) {
  p.Struct(Field("Name", rule.name), Field("Action", rule.action), Field("To", rule.to),
           Field("Protocols", rule.protocols));
}
}  // namespace nerova::platform::k8s::clusternetworkpolicy
