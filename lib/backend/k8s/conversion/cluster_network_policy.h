#pragma once
// lib/backend/k8s/conversion/cluster_network_policy.h: cluster network policies (administrator
// and baseline tiers) as the system's GlobalNetworkPolicy.
//
//   K8sClusterNetworkPolicyToNerova   policy -> pair KubernetesClusterNetworkPolicy(name) holding
//                                     a GlobalNetworkPolicy in "kube-admin" or "kube-baseline",
//                                     ordered by the policy's priority
//   ClusterNetworkPolicyTier          "Admin" -> "kube-admin", "Baseline" -> "kube-baseline"
//   K8sClusterNetworkPolicyActionToNerova   Accept -> Allow, Deny -> Deny, Pass -> Pass
//   K8sClusterNetPolIngressRuleToNerova, K8sClusterNetPolEgressRuleToNerova   one rule
//   CombinePortsWithCNPIngressPeers, CombinePortsWithCNPEgressPeers   its rules, protocol-major
//   UnpackCNPProtocols                a rule's protocols as ports by protocol name
//   K8sClusterNetPolHandleFailedRules the deny-all rule that replaces a failed Deny or Pass rule
//
//   auto converted = K8sClusterNetworkPolicyToNerova(policy);
//   // converted.pair->value empty: a malformed policy (bad tier, no or refused subject)
//   // converted.error: the ErrorClusterNetworkPolicyConversion listing the rules left out
//
// A rule that cannot be converted (an unknown action, a reversed port range, a port outside
// 0..65535, a bad port name, a bad network, a peer with no supported field, a refused
// selector) is left out and recorded; when its action was "Deny" or "Pass" a rule that denies
// all traffic takes its place, so a failed rule never lets more through than the policy meant.
// Selector text comes from K8sSelectorToNerova and is refused as it refuses it. Pure
// functions, safe from any thread.

#include "api/rule.h"
#include "lib/backend/k8s/conversion/network_policy.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/clusternetworkpolicy/cluster_network_policy.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s::conversion {

inline constexpr std::string_view kAdminTierName = "kube-admin";
inline constexpr std::string_view kBaselineTierName = "kube-baseline";
/// The rule-metadata annotation that carries a Kubernetes rule's name.
inline constexpr std::string_view kRuleNameAnnotation = "name";

/// See the file comment. The pair's key is ResourceKey{name, "", "KubernetesClusterNetworkPolicy"},
/// its revision the policy's resource version; no pair only for a UID that is not a UUID.
PolicyConversion K8sClusterNetworkPolicyToNerova(
    const platform::k8s::clusternetworkpolicy::ClusterNetworkPolicy& policy);

/// The tier of the policy's spec tier (exactly "Admin" or "Baseline"), else "invalid cluster
/// network policy tier <tier>".
Result<std::string> ClusterNetworkPolicyTier(const platform::k8s::clusternetworkpolicy::ClusterNetworkPolicy& policy);

/// The rule action of a Kubernetes action (compared exactly), else "unsupported cluster
/// network policy action <action>".
Result<::nerova::api::Action> K8sClusterNetworkPolicyActionToNerova(std::string_view action);

/// The rules of one ingress rule: its action converted, then CombinePortsWithCNPIngressPeers.
Result<std::vector<::nerova::api::Rule>> K8sClusterNetPolIngressRuleToNerova(
    std::string_view name, std::string_view action,
    const std::optional<std::vector<platform::k8s::clusternetworkpolicy::ClusterNetworkPolicyIngressPeer>>& from,
    const std::vector<platform::k8s::clusternetworkpolicy::ClusterNetworkPolicyProtocol>& protocols);

/// The rules of one egress rule: its action converted, then CombinePortsWithCNPEgressPeers.
Result<std::vector<::nerova::api::Rule>> K8sClusterNetPolEgressRuleToNerova(
    std::string_view name, std::string_view action,
    const std::optional<std::vector<platform::k8s::clusternetworkpolicy::ClusterNetworkPolicyEgressPeer>>& to,
    const std::vector<platform::k8s::clusternetworkpolicy::ClusterNetworkPolicyProtocol>& protocols);

/// For each protocol in byte order (no protocol first), for each peer in order, one rule with
/// the action, the source peer and the destination ports. No peers: no rules. "none of
/// supported fields in 'From' is set." for a peer with neither namespaces nor pods.
Result<std::vector<::nerova::api::Rule>> CombinePortsWithCNPIngressPeers(
    const std::vector<platform::k8s::clusternetworkpolicy::ClusterNetworkPolicyProtocol>& protocols,
    const std::optional<std::vector<platform::k8s::clusternetworkpolicy::ClusterNetworkPolicyIngressPeer>>& from,
    std::string_view name, const ::nerova::api::Action& action);

/// As the ingress form with the peer in the destination, its networks masked into nets;
/// "invalid CIDR in ANP rule: <error>" for a bad network, "none of supported fields in 'To'
/// is set." for a peer with none of namespaces, pods or networks.
Result<std::vector<::nerova::api::Rule>> CombinePortsWithCNPEgressPeers(
    const std::vector<platform::k8s::clusternetworkpolicy::ClusterNetworkPolicyProtocol>& protocols,
    const std::optional<std::vector<platform::k8s::clusternetworkpolicy::ClusterNetworkPolicyEgressPeer>>& to,
    std::string_view name, const ::nerova::api::Action& action);

/// A rule's ports by protocol name ("" for named ports and for all protocols; an absent list
/// means all ports of that protocol), and the names in byte order.
struct CNPProtocols {
  std::map<std::string, std::optional<std::vector<::nerova::api::numorstring::Port>>> ports{};
  std::vector<std::string> keys{};
};
/// See CNPProtocols; no entries means all protocols and ports. "failed to parse k8s protocol:
/// <error>" for a bad entry: a reversed range, a port outside 0..65535 ("port <n> is outside
/// 0-65535" or "port range <start>-<end> is outside 0-65535"), a bad port name.
Result<CNPProtocols> UnpackCNPProtocols(
    const std::vector<platform::k8s::clusternetworkpolicy::ClusterNetworkPolicyProtocol>& protocols);

/// A rule whose only field is the action "Deny" for the Kubernetes action "Deny" or "Pass";
/// nothing for any other.
std::optional<::nerova::api::Rule> K8sClusterNetPolHandleFailedRules(std::string_view action);

}  // namespace nerova::backend::k8s::conversion
