/*
 * Turns one Kubernetes cluster network policy into a GlobalNetworkPolicy inside a key-value pair.
 * The policy's tier and subject are checked first; then each Kubernetes rule has its action
 * mapped, its protocol entries grouped by protocol name and its peers crossed with those groups,
 * so one input rule may give several output rules or none. A rule that fails is recorded instead
 * of ending the conversion, and a failed Deny or Pass leaves a deny-all rule in its place. The
 * recorder is shared by both directions, and its error is returned next to the finished pair.
 */
#include "lib/backend/k8s/conversion/cluster_network_policy.h"

#include "api/constants/constants.h"
#include "api/network_policy.h"
#include "lib/backend/k8s/conversion/format.h"
#include "lib/backend/k8s/conversion/uid.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/conversion.h"
#include "lib/net/ip.h"
#include "platform/log/log.h"

#include <cstdint>
#include <utility>

namespace nerova::backend::k8s::conversion {
namespace {

namespace cnp = platform::k8s::clusternetworkpolicy;
namespace meta = platform::k8s::meta;
namespace numorstring = ::nerova::api::numorstring;
namespace constants = ::nerova::api::constants;
namespace log = platform::log;
using ::nerova::api::Rule;
using numorstring::Port;

// Must be checked before the casts to uint16_t in DestinationPort: 65616 would otherwise wrap to
// 80 and match the wrong port.
bool InPortRange(int32_t n) { return n >= 0 && n <= 65535; }

// The port of a destinationPort: absent for all ports of the protocol.
Result<std::optional<Port>> DestinationPort(const std::optional<cnp::Port>& port) {
  if (!port) {
    return std::optional<Port>{};
  }
  // A number of 0 counts as not set, so the range is looked at next. A non-zero number wins over a
  // range.
  if (port->number != 0) {
    if (!InPortRange(port->number)) {
      return Error::New("port " + std::to_string(port->number) + " is outside 0-65535");
    }
    return std::optional<Port>(Port::Single(static_cast<uint16_t>(port->number)));
  }
  if (port->range) {
    const int32_t start = port->range->start;
    const int32_t end = port->range->end;
    if (!InPortRange(start) || !InPortRange(end)) {
      return Error::New("port range " + std::to_string(start) + "-" + std::to_string(end) + " is outside 0-65535");
    }
    // Both ends are known to fit in 16 bits here, but start may still be above end; PortFromRange
    // refuses that, and its error goes to the caller.
    NEROVA_TRY(Port range, numorstring::PortFromRange(static_cast<uint16_t>(start), static_cast<uint16_t>(end)));
    return std::optional<Port>(std::move(range));
  }
  return std::optional<Port>{};
}

// What one protocol entry asks for. Protocol without port means all ports of that protocol, port
// without protocol is a named port, and both absent means all traffic, which UnpackCNPProtocols
// tests for.
struct ProtocolEntry {
  std::optional<std::string> protocol{};
  std::optional<Port> port{};
};

// Takes the first field set, in the order tcp, udp, sctp, named port. The null entry stands for a
// rule that lists no protocols at all.
Result<ProtocolEntry> ConvertProtocolEntry(const cnp::ClusterNetworkPolicyProtocol* entry) {
  if (entry == nullptr) {
    return ProtocolEntry{};
  }
  auto withPort = [](std::string_view protocol, const cnp::ProtocolPort& ports) -> Result<ProtocolEntry> {
    NEROVA_TRY(std::optional<Port> port, DestinationPort(ports.destinationPort));
    return ProtocolEntry{.protocol = std::string(protocol), .port = std::move(port)};
  };
  if (entry->tcp) {
    return withPort("TCP", *entry->tcp);
  }
  if (entry->udp) {
    return withPort("UDP", *entry->udp);
  }
  if (entry->sctp) {
    return withPort("SCTP", *entry->sctp);
  }
  if (!entry->destinationNamedPort.empty()) {
    NEROVA_TRY(Port port, numorstring::NamedPort(entry->destinationNamedPort));
    return ProtocolEntry{.port = std::move(port)};
  }
  return ProtocolEntry{};
}

// Builds the rules of one Kubernetes rule: for each protocol key, for each peer, one rule
// whose peer side setPeer fills (an error stops everything).
template <class Peer, class SetPeer>
Result<std::vector<Rule>> Combine(const std::vector<cnp::ClusterNetworkPolicyProtocol>& protocols,
                                  const std::optional<std::vector<Peer>>& peers, std::string_view name,
                                  const ::nerova::api::Action& action, SetPeer setPeer) {
  // Unpacked before the peers are looked at, so a bad protocol entry fails the rule even when it
  // has no peers.
  NEROVA_TRY(CNPProtocols unpacked, UnpackCNPProtocols(protocols));
  std::vector<Rule> rules;
  if (!peers || peers->empty()) {
    return rules;
  }
  // One rule per key and peer: TCP 80, TCP 443 and UDP 53 with two peers give two keys and so four
  // rules, in the order TCP/first, TCP/second, UDP/first, UDP/second.
  rules.reserve(unpacked.keys.size() * peers->size());
  for (const std::string& key : unpacked.keys) {
    const auto& list = unpacked.ports[key];
    // Stays absent when the key's list is absent, because that means all ports of the protocol. A
    // present list is merged, so 80, 81 and 443 become 80-81 and 443.
    std::optional<std::vector<Port>> ports;
    if (list) {
      ports = SimplifyPorts(*list);
    }
    std::optional<numorstring::Protocol> protocol;
    // The empty key holds named ports or stands for all protocols; neither restricts the protocol,
    // so the field is left absent.
    if (!key.empty()) {
      protocol = K8sProtocolToNerova(key);
    }
    for (const Peer& peer : *peers) {
      Rule rule{.action = action, .protocol = protocol};
      // Rules split from the same Kubernetes rule all carry its name, and an unnamed rule gets no
      // metadata.
      if (!name.empty()) {
        rule.metadata = ::nerova::api::RuleMetadata{
            .annotations = stdx::sortedmap::StringMap{{std::string(kRuleNameAnnotation), std::string(name)}}};
      }
      // Ports belong to the destination in both directions. The egress setPeer writes its
      // selectors and nets into this same destination, so it must leave ports untouched.
      rule.destination.ports = ports;
      // One bad peer fails the whole Kubernetes rule: rules already built for earlier peers are
      // thrown away with the vector, and ConvertRules then handles the failure once.
      NEROVA_CHECK(setPeer(peer, rule));
      rules.push_back(std::move(rule));
    }
  }
  return rules;
}

// The selectors of a namespaces or pods peer (pods win); false when neither is set.
Result<bool> SetSelectors(const std::optional<meta::LabelSelector>& namespaces,
                          const std::optional<cnp::NamespacedPod>& pods, ::nerova::api::EntityRule& side) {
  // The addresses passed are never null, so a pods peer with an empty namespace selector gives
  // "all()" and not the empty text of an absent one.
  if (pods) {
    NEROVA_TRY(side.selector, K8sSelectorToNerova(&pods->podSelector, SelectorKind::kPod));
    NEROVA_TRY(side.namespaceSelector, K8sSelectorToNerova(&pods->namespaceSelector, SelectorKind::kNamespace));
    return true;
  }
  if (namespaces) {
    NEROVA_TRY(side.namespaceSelector, K8sSelectorToNerova(&*namespaces, SelectorKind::kNamespace));
    return true;
  }
  return false;
}

// Converts every rule of one direction, recording failures and putting deny-all rules in the
// place of failed Deny and Pass rules.
template <class KubeRule, class Convert, class Record>
std::vector<Rule> ConvertRules(const std::vector<KubeRule>& kubeRules, Convert convert, Record record) {
  std::vector<Rule> rules;
  for (const KubeRule& kubeRule : kubeRules) {
    Result<std::vector<Rule>> converted = convert(kubeRule);
    if (converted) {
      rules.insert(rules.end(), std::make_move_iterator(converted->begin()),
                   std::make_move_iterator(converted->end()));
      continue;
    }
    log::WithError(converted.error()).Warn("dropping k8s rule that couldn't be converted.");
    record(kubeRule, "k8s rule couldn't be converted: " + converted.error().Message());
    // Pushed at the failed rule's own position, so rule order is kept: Accept, a Deny with a bad
    // port, Accept becomes allow, deny-all, allow. A failed Accept or a rule with an unknown
    // action leaves nothing behind.
    if (auto denyAll = K8sClusterNetPolHandleFailedRules(kubeRule.action)) {
      log::Warn("replacing failed rule with a deny-all one.");
      rules.push_back(std::move(*denyAll));
    }
  }
  return rules;
}

}  // namespace

Result<std::string> ClusterNetworkPolicyTier(const cnp::ClusterNetworkPolicy& policy) {
  if (policy.spec.tier == cnp::kTierAdmin) {
    return std::string(kAdminTierName);
  }
  if (policy.spec.tier == cnp::kTierBaseline) {
    return std::string(kBaselineTierName);
  }
  return Error::New("invalid cluster network policy tier " + policy.spec.tier);
}

Result<::nerova::api::Action> K8sClusterNetworkPolicyActionToNerova(std::string_view action) {
  if (action == cnp::kActionAccept) {
    return std::string(::nerova::api::kActionAllow);
  }
  if (action == cnp::kActionDeny) {
    return std::string(::nerova::api::kActionDeny);
  }
  if (action == cnp::kActionPass) {
    return std::string(::nerova::api::kActionPass);
  }
  return Error::New("unsupported cluster network policy action " + std::string(action));
}

std::optional<Rule> K8sClusterNetPolHandleFailedRules(std::string_view action) {
  if (action == cnp::kActionDeny || action == cnp::kActionPass) {
    // With no protocol, peer or port set the rule has nothing to narrow it, so it matches all
    // traffic of its direction.
    return Rule{.action = std::string(::nerova::api::kActionDeny)};
  }
  return std::nullopt;
}

Result<CNPProtocols> UnpackCNPProtocols(const std::vector<cnp::ClusterNetworkPolicyProtocol>& protocols) {
  CNPProtocols out;
  // Merges one entry into out and returns false once the entry covers everything, which tells the
  // loop below to stop.
  auto add = [&](const cnp::ClusterNetworkPolicyProtocol* entry) -> Result<bool> {
    auto converted = ConvertProtocolEntry(entry);
    if (!converted) {
      return Error::WithCause("failed to parse k8s protocol: " + converted.error().Message(), converted.error());
    }
    if (!converted->protocol && !converted->port) {
      // An entry for all traffic makes the others redundant, so they are cleared and one
      // unrestricted key remains. Entries after it are not parsed.
      out.ports.clear();
      out.ports[""] = std::nullopt;
      return false;
    }
    const std::string key = converted->protocol.value_or("");
    // try_emplace leaves an existing list alone, so ports of repeated entries gather under one
    // protocol.
    auto [it, inserted] = out.ports.try_emplace(key, std::vector<Port>{});
    if (!converted->port) {
      // Absent means all ports and is final for this key: TCP 80, then TCP without a port, then
      // TCP 443 ends as all TCP ports, because the later push is skipped.
      it->second = std::nullopt;
    } else if (it->second) {
      it->second->push_back(std::move(*converted->port));
    }
    return true;
  };
  // Without this entry an empty list would give no keys, and Combine would build no rules at all
  // instead of rules for all protocols.
  if (protocols.empty()) {
    NEROVA_TRY([[maybe_unused]] bool ignored, add(nullptr));
  }
  for (const cnp::ClusterNetworkPolicyProtocol& entry : protocols) {
    NEROVA_TRY(bool more, add(&entry));
    if (!more) {
      break;
    }
  }
  // The map iterates in byte order, which gives the keys a stable order with the empty key first.
  out.keys.reserve(out.ports.size());
  for (const auto& [key, ports] : out.ports) {
    out.keys.push_back(key);
  }
  return out;
}

Result<std::vector<Rule>> CombinePortsWithCNPIngressPeers(
    const std::vector<cnp::ClusterNetworkPolicyProtocol>& protocols,
    const std::optional<std::vector<cnp::ClusterNetworkPolicyIngressPeer>>& from, std::string_view name,
    const ::nerova::api::Action& action) {
  return Combine(protocols, from, name, action,
                 [](const cnp::ClusterNetworkPolicyIngressPeer& peer, Rule& rule) -> Result<void> {
                   NEROVA_TRY(bool set, SetSelectors(peer.namespaces, peer.pods, rule.source));
                   if (!set) {
                     return Error::New("none of supported fields in 'From' is set.");
                   }
                   return Ok();
                 });
}

Result<std::vector<Rule>> CombinePortsWithCNPEgressPeers(
    const std::vector<cnp::ClusterNetworkPolicyProtocol>& protocols,
    const std::optional<std::vector<cnp::ClusterNetworkPolicyEgressPeer>>& to, std::string_view name,
    const ::nerova::api::Action& action) {
  return Combine(protocols, to, name, action,
                 [](const cnp::ClusterNetworkPolicyEgressPeer& peer, Rule& rule) -> Result<void> {
                   NEROVA_TRY(bool set, SetSelectors(peer.namespaces, peer.pods, rule.destination));
                   // Networks alone are enough for an egress peer. When selectors are set too,
                   // both end up on the same destination.
                   if (!set && peer.networks.empty()) {
                     return Error::New("none of supported fields in 'To' is set.");
                   }
                   // nets is created only when there are networks, so a peer without them keeps it
                   // absent rather than present and empty.
                   if (!peer.networks.empty()) {
                     auto& nets = rule.destination.nets.emplace();
                     nets.reserve(peer.networks.size());
                     for (const std::string& network : peer.networks) {
                       auto parsed = net::ParseCIDR(network);
                       if (!parsed) {
                         return Error::WithCause("invalid CIDR in ANP rule: " + parsed.error().Message(),
                                                 parsed.error());
                       }
                       nets.push_back(parsed->net.String());
                     }
                   }
                   return Ok();
                 });
}

Result<std::vector<Rule>> K8sClusterNetPolIngressRuleToNerova(
    std::string_view name, std::string_view action,
    const std::optional<std::vector<cnp::ClusterNetworkPolicyIngressPeer>>& from,
    const std::vector<cnp::ClusterNetworkPolicyProtocol>& protocols) {
  // The action goes first, so an unknown one is the error reported even if peers or protocols are
  // bad as well.
  NEROVA_TRY(::nerova::api::Action converted, K8sClusterNetworkPolicyActionToNerova(action));
  return CombinePortsWithCNPIngressPeers(protocols, from, name, converted);
}

Result<std::vector<Rule>> K8sClusterNetPolEgressRuleToNerova(
    std::string_view name, std::string_view action,
    const std::optional<std::vector<cnp::ClusterNetworkPolicyEgressPeer>>& to,
    const std::vector<cnp::ClusterNetworkPolicyProtocol>& protocols) {
  NEROVA_TRY(::nerova::api::Action converted, K8sClusterNetworkPolicyActionToNerova(action));
  return CombinePortsWithCNPEgressPeers(protocols, to, name, converted);
}

PolicyConversion K8sClusterNetworkPolicyToNerova(const cnp::ClusterNetworkPolicy& policy) {
  // Key and revision are filled before any check, so a malformed policy can still be returned
  // under its own key.
  model::KVPair pair{.key = model::ResourceKey{.name = policy.metadata.name,
                                               .kind = std::string(model::kKindKubernetesClusterNetworkPolicy)},
                     .revision = policy.metadata.resourceVersion};
  // Logs the reason and returns the pair without a value and without an error. It moves pair out,
  // so each call must be followed by a return.
  auto malformed = [&](std::string_view why, std::optional<Error> err) {
    auto entry = log::WithField("policy", policy.metadata.name);
    if (err) {
      entry = entry.WithError(*err);
    }
    entry.Warn("Skipping malformed cluster network policy: " + std::string(why));
    return PolicyConversion{.pair = std::move(pair)};
  };

  auto tier = ClusterNetworkPolicyTier(policy);
  if (!tier) {
    return malformed("failed to parse tier.", tier.error());
  }

  ::nerova::api::GlobalNetworkPolicy value;
  const cnp::ClusterNetworkPolicySubject& subject = policy.spec.subject;
  Result<std::string> namespaceSelector = std::string();
  Result<std::string> selector = std::string();
  // When both are set, namespaces win here, whereas SetSelectors prefers pods for a peer.
  if (subject.namespaces) {
    namespaceSelector = K8sSelectorToNerova(&*subject.namespaces, SelectorKind::kNamespace);
    // The null pod selector gives the orchestrator term alone, so the policy covers every
    // Kubernetes pod in the chosen namespaces and nothing else there.
    selector = K8sSelectorToNerova(nullptr, SelectorKind::kPod);
  } else if (subject.pods) {
    namespaceSelector = K8sSelectorToNerova(&subject.pods->namespaceSelector, SelectorKind::kNamespace);
    selector = K8sSelectorToNerova(&subject.pods->podSelector, SelectorKind::kPod);
  } else {
    return malformed("no subject selector specified.", std::nullopt);
  }
  if (!namespaceSelector || !selector) {
    return malformed("invalid subject selector.", !selector ? selector.error() : namespaceSelector.error());
  }

  // Must outlive both ConvertRules calls, whose record callbacks hold it by reference and add to
  // it.
  errors::ErrorClusterNetworkPolicyConversion dropped(policy.metadata.name);
  std::vector<Rule> ingress = ConvertRules(
      policy.spec.ingress,
      [](const cnp::ClusterNetworkPolicyIngressRule& rule) {
        return K8sClusterNetPolIngressRuleToNerova(rule.name, rule.action, rule.from, rule.protocols);
      },
      [&](const cnp::ClusterNetworkPolicyIngressRule& rule, std::string why) {
        dropped.BadIngressRule(rule, std::move(why));
      });
  std::vector<Rule> egress = ConvertRules(
      policy.spec.egress,
      [](const cnp::ClusterNetworkPolicyEgressRule& rule) {
        return K8sClusterNetPolEgressRuleToNerova(rule.name, rule.action, rule.to, rule.protocols);
      },
      [&](const cnp::ClusterNetworkPolicyEgressRule& rule, std::string why) {
        dropped.BadEgressRule(rule, std::move(why));
      });

  auto uid = ConvertUIDIfSet(policy.metadata.uid);
  if (!uid) {
    // The one exit without a pair. Rules recorded in dropped are not reported here, only the UID
    // error.
    return {.error = uid.error()};
  }

  value.typeMeta = {.kind = std::string(model::kKindGlobalNetworkPolicy),
                    .apiVersion = std::string(constants::kGroupVersion)};
  value.metadata.name = policy.metadata.name;
  value.metadata.creationTimestamp = policy.metadata.creationTimestamp;
  value.metadata.uid = std::move(*uid);
  value.metadata.resourceVersion = policy.metadata.resourceVersion;
  value.spec.tier = std::move(*tier);
  value.spec.order = static_cast<double>(policy.spec.priority);
  value.spec.namespaceSelector = std::move(*namespaceSelector);
  value.spec.selector = std::move(*selector);
  // A direction is listed only if it ended up with rules. A lone ingress Deny that failed still
  // counts through its deny-all rule; a lone failed Accept leaves ingress out.
  std::vector<::nerova::api::PolicyType> types;
  if (!ingress.empty()) {
    types.emplace_back(::nerova::api::kPolicyTypeIngress);
    value.spec.ingress = std::move(ingress);
  }
  if (!egress.empty()) {
    types.emplace_back(::nerova::api::kPolicyTypeEgress);
    value.spec.egress = std::move(egress);
  }
  if (!types.empty()) {
    value.spec.types = std::move(types);
  }
  pair.value = model::Value::Make(std::move(value));
  // Pair and error can both be set: the policy is usable, and the error lists the rules that were
  // left out or replaced.
  return {.pair = std::move(pair), .error = dropped.GetError()};
}

}  // namespace nerova::backend::k8s::conversion
