#pragma once
// lib/backend/k8s/conversion/network_policy.h: Kubernetes network policies as the system's
// namespaced NetworkPolicy, and the selector, port and protocol pieces that the cluster
// network-policy conversion shares.
//
//   K8sNetworkPolicyToNerova   policy -> pair KubernetesNetworkPolicy(ns/name) holding a
//                              NetworkPolicy in tier "default", order 1000
//   K8sSelectorToNerova        a label selector as selector text, for pods or namespaces
//   K8sRuleToNerova            one Kubernetes rule as Allow rules, protocol-major
//   K8sPortToNerovaFields      one port entry as (protocol, ports); K8sPortToNerova its ports
//   K8sProtocolToNerova        a protocol text in the case of the known protocol names
//   K8sPeerToNerovaFields      one peer as (selector, namespace selector, nets, not-nets)
//   SimplifyPorts              a port list with its numeric ports merged into ranges
//
//   NEROVA_TRY(std::string text, K8sSelectorToNerova(&selector, SelectorKind::kPod));
//   // matchLabels {tier: db, app: web}: "nerova.dev/orchestrator == 'k8s' && app == 'web' && tier == 'db'"
//
//   auto converted = K8sNetworkPolicyToNerova(policy);
//   // converted.pair: the policy without the rules that could not be converted;
//   // converted.error: the ErrorPolicyConversion that lists those rules, when there are any
//
// Selector text is built from the selector's fields. A key that is not one label name
// (selector::ValidLabel) or a value holding a single quote is refused with an error naming
// it, so that no field can change what the text means; valid input gives the same text as
// plain splicing would. An unknown requirement operator adds no term.
//
// A rule that cannot be converted (a port text that does not parse, a named port with an end
// port, a reversed range, a refused peer selector) is left out and recorded, never fatal; a
// peer whose IP block does not parse yields no rule and is logged at error level. Only a UID
// that is not a UUID or a refused policy selector fails the whole conversion. Pure functions,
// safe from any thread.

#include "api/network_policy.h"
#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/meta/label_selector.h"
#include "platform/k8s/networking/network_policy.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s::conversion {

/// The tier and order of every converted Kubernetes network policy.
inline constexpr std::string_view kKubernetesPolicyTier = "default";
inline constexpr double kKubernetesPolicyOrder = 1000;

/// A converted policy (or none, when error is the reason) and the error that comes with it.
/// pair is set and error too when rules were left out; pair is empty only when error says why.
struct PolicyConversion {
  std::optional<model::KVPair> pair{};
  std::optional<Error> error{};
};

/// See the file comment. The pair's key is ResourceKey{name, namespace,
/// "KubernetesNetworkPolicy"}, its revision the policy's resource version.
PolicyConversion K8sNetworkPolicyToNerova(const platform::k8s::networking::NetworkPolicy& policy);

/// Which objects a selector picks: pods (the text then starts with the orchestrator term) or
/// namespaces.
enum class SelectorKind { kPod, kNamespace };

/// The selector text of selector (nullptr when absent), terms joined by " && ": for pods
/// first "nerova.dev/orchestrator == 'k8s'"; then matchLabels in key order ("k == 'v'"), then
/// matchExpressions in order (In, NotIn, Exists, DoesNotExist; other operators add nothing).
/// Absent: that first term for pods, "" for namespaces; a present namespace selector without
/// labels or expressions: "all()". "invalid label key <key> in selector" or "invalid label
/// value <value> for key <key> in selector" for a refused field.
Result<std::string> K8sSelectorToNerova(const platform::k8s::meta::LabelSelector* selector, SelectorKind kind);

/// The direction of a Kubernetes rule.
enum class RuleDirection { kIngress, kEgress };

/// The Allow rules of one Kubernetes rule: for each protocol in byte order (no protocol
/// first), for each peer in order. An entry without protocol is TCP; no entries means all
/// protocols and ports. "failed to parse k8s port: <error>" for a bad entry; a refused peer
/// selector's error unchanged.
Result<std::vector<::nerova::api::Rule>> K8sRuleToNerova(const std::vector<platform::k8s::networking::NetworkPolicyPeer>& peers,
                                               const std::vector<platform::k8s::networking::NetworkPolicyPort>& ports,
                                               RuleDirection direction);

/// The protocol and ports of one entry; absent ports mean all ports.
struct PortFields {
  std::optional<::nerova::api::numorstring::Protocol> protocol{};
  std::optional<std::vector<::nerova::api::numorstring::Port>> ports{};
};
/// Both absent for an absent entry; else K8sPortToNerova's ports (its error alone) and
/// K8sProtocolToNerova's protocol.
Result<PortFields> K8sPortToNerovaFields(const platform::k8s::networking::NetworkPolicyPort* port);

/// Absent when port is absent (endPort then ignored); else one port parsed from its text, or
/// "<port>:<endPort>" with an end port; "invalid port <text>: <parse error>" when that fails.
Result<std::optional<std::vector<::nerova::api::numorstring::Port>>> K8sPortToNerova(
    const std::optional<platform::k8s::meta::IntOrString>& port, const std::optional<int32_t>& endPort);

/// The known protocol name (UDP, TCP, ICMP, ICMPv6, SCTP, UDPLite) that protocol matches
/// case-insensitively, else protocol unchanged; always the name form. Absent stays absent.
std::optional<::nerova::api::numorstring::Protocol> K8sProtocolToNerova(const std::optional<std::string>& protocol);

/// What one peer selects.
struct PeerFields {
  std::string selector{};
  std::string namespaceSelector{};
  std::optional<std::vector<std::string>> nets{};
  std::optional<std::vector<std::string>> notNets{};
};
/// The peer's fields (nullptr: all empty). An IP block gives its masked CIDR and except
/// entries; nothing (std::nullopt in the result) when one does not parse, logged at error
/// level. Otherwise the pod selector (pod kind) and namespace selector (namespace kind);
/// their refusal errors unchanged.
Result<std::optional<PeerFields>> K8sPeerToNerovaFields(const platform::k8s::networking::NetworkPolicyPeer* peer);

/// ports unchanged when they hold at most one numeric port number in all (named entries and
/// a single port, in order, duplicates kept); else the named entries in order, then the
/// numeric ports as the fewest ascending ranges. An entry whose minimum is above its maximum
/// keeps the list as it is.
std::vector<::nerova::api::numorstring::Port> SimplifyPorts(const std::vector<::nerova::api::numorstring::Port>& ports);

}  // namespace nerova::backend::k8s::conversion
