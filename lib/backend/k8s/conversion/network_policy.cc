/*
 * Turns a Kubernetes NetworkPolicy into the system's own policy, wrapped in a key-value pair.
 * Label selectors become selector expressions, port entries are grouped by protocol and merged,
 * and peers become selectors or address blocks; K8sRuleToNerova then emits one allow rule for each
 * pairing of a protocol with a usable peer. K8sNetworkPolicyToNerova runs this over the ingress
 * and egress rules, gathering those that fail and keeping the rest. The functions share no mutable
 * state and pass results on by value.
 */
#include "lib/backend/k8s/conversion/network_policy.h"

#include "api/constants/constants.h"
#include "lib/backend/k8s/conversion/format.h"
#include "lib/backend/k8s/conversion/uid.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/conversion.h"
#include "lib/net/ip.h"
#include "lib/selector/tokenizer.h"
#include "lib/std/intervals/intervals.h"
#include "platform/log/log.h"


#include <algorithm>
#include <array>
#include <map>
#include <utility>

namespace nerova::backend::k8s::conversion {
namespace {

namespace meta = platform::k8s::meta;
namespace networking = platform::k8s::networking;
namespace numorstring = ::nerova::api::numorstring;
namespace constants = ::nerova::api::constants;
namespace log = platform::log;
using numorstring::Port;

// The spellings that protocol names are brought to; K8sProtocolToNerova compares without regard to
// case and then uses the entry from this list.
constexpr std::array<std::string_view, 6> kKnownProtocolNames = {"UDP", "TCP", "ICMP", "ICMPv6", "SCTP", "UDPLite"};

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal gets no end for b and would read past it if b were
  // shorter. Only A to Z are folded; other bytes must match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Keys are written into the selector text without quotes, so they have to be valid labels before
// they are appended.
Result<void> CheckKey(std::string_view key) {
  if (!selector::ValidLabel(key)) {
    return Error::New("invalid label key " + std::string(key) + " in selector");
  }
  return Ok();
}

Result<void> CheckValue(std::string_view key, std::string_view value) {
  // Values are written between single quotes with no escaping, so a quote inside one would end the
  // literal early and change the expression.
  if (value.find('\'') != std::string_view::npos) {
    return Error::New("invalid label value " + std::string(value) + " for key " + std::string(key) + " in selector");
  }
  return Ok();
}

// Appends term to text, joined by " && ".
void AddTerm(std::string& text, std::string_view term) {
  // The first term gets no joiner, which keeps a selector without the orchestrator term from
  // starting with " && ".
  if (!text.empty()) {
    text += " && ";
  }
  text += term;
}

}  // namespace

// Builds one expression in which all terms must hold. For kPod with the label app=web and the
// requirement tier NotIn [a, b], the text is the orchestrator label == 'k8s' && app == 'web' &&
// tier not in { 'a', 'b' }. The first invalid key or value ends the conversion with an error, and
// no partial text is returned.
Result<std::string> K8sSelectorToNerova(const meta::LabelSelector* sel, SelectorKind kind) {
  std::string text;
  if (kind == SelectorKind::kPod) {
    text.reserve(64);
    text += constants::kLabelOrchestrator;
    text += " == 'k8s'";
  }
  // A missing pod selector still limits the match to the orchestrator term. A missing namespace
  // selector gives empty text, which stays distinct from the all() that a present but empty one
  // gives below.
  if (sel == nullptr) {
    return text;
  }
  if (kind == SelectorKind::kNamespace && sel->matchLabels.empty() && sel->matchExpressions.empty()) {
    return std::string("all()");
  }
  for (const auto& [key, value] : sel->matchLabels) {
    NEROVA_CHECK(CheckKey(key));
    NEROVA_CHECK(CheckValue(key, value));
    AddTerm(text, "");
    text.append(key).append(" == '").append(value).append("'");
  }
  for (const meta::LabelSelectorRequirement& req : sel->matchExpressions) {
    const std::string_view op = req.operatorName;
    const bool in = op == "In";
    if (!in && op != "NotIn" && op != "Exists" && op != "DoesNotExist") {
      continue;
    }
    NEROVA_CHECK(CheckKey(req.key));
    AddTerm(text, "");
    if (op == "Exists") {
      text.append("has(").append(req.key).append(")");
      continue;
    }
    if (op == "DoesNotExist") {
      text.append("! has(").append(req.key).append(")");
      continue;
    }
    // Only In and NotIn get this far. The opening and closing quotes are written outside the loop,
    // so the loop adds just the values and the quoted commas between them.
    text.append(req.key).append(in ? " in { '" : " not in { '");
    for (size_t i = 0; i < req.values.size(); ++i) {
      NEROVA_CHECK(CheckValue(req.key, req.values[i]));
      if (i > 0) {
        text += "', '";
      }
      text += req.values[i];
    }
    text += "' }";
  }
  return text;
}

std::optional<numorstring::Protocol> K8sProtocolToNerova(const std::optional<std::string>& protocol) {
  if (!protocol) {
    return std::nullopt;
  }
  // Settling on one spelling lets entries written "tcp" and "TCP" fall under the same key when
  // K8sRuleToNerova groups ports. A name not in the list is passed on as written.
  for (std::string_view known : kKnownProtocolNames) {
    if (EqualFoldASCII(*protocol, known)) {
      return numorstring::Protocol::FromName(std::string(known));
    }
  }
  return numorstring::Protocol::FromName(*protocol);
}

Result<std::optional<std::vector<Port>>> K8sPortToNerova(const std::optional<meta::IntOrString>& port,
                                                         const std::optional<int32_t>& endPort) {
  // No port means no port restriction, and an endPort given without a port is ignored.
  if (!port) {
    return std::optional<std::vector<Port>>{};
  }
  std::string text = port->String();
  // Port 8080 with endPort 8090 becomes the text "8080:8090", which is parsed as one Port, so the
  // returned list holds a single element.
  if (endPort) {
    text += ":" + std::to_string(*endPort);
  }
  auto parsed = numorstring::PortFromString(text);
  if (!parsed) {
    return Error::New("invalid port " + text + ": " + parsed.error().Message());
  }
  return std::optional<std::vector<Port>>{std::vector<Port>{std::move(*parsed)}};
}

Result<PortFields> K8sPortToNerovaFields(const networking::NetworkPolicyPort* port) {
  if (port == nullptr) {
    return PortFields{};
  }
  NEROVA_TRY(auto ports, K8sPortToNerova(port->port, port->endPort));
  return PortFields{.protocol = K8sProtocolToNerova(port->protocol), .ports = std::move(ports)};
}

// Has three outcomes: fields to use, an empty optional for a peer to skip because a CIDR did not
// parse, and an error when a selector is invalid. The caller leaves out just the skipped peer, but
// an error fails the whole rule. A null peer gives fields with no restriction.
Result<std::optional<PeerFields>> K8sPeerToNerovaFields(const networking::NetworkPolicyPeer* peer) {
  PeerFields fields;
  if (peer == nullptr) {
    return std::optional<PeerFields>(std::move(fields));
  }
  if (peer->ipBlock) {
    auto masked = [](const std::string& cidr) -> std::optional<std::string> {
      auto parsed = net::ParseCIDR(cidr);
      if (!parsed) {
        log::WithFields({{"cidr", cidr}, {"error", parsed.error().Message()}}).Error("Failed to parse CIDR");
        return std::nullopt;
      }
      // Returns the network from the parse result rather than the text that was passed in.
      return parsed->net.String();
    };
    auto net = masked(peer->ipBlock->cidr);
    if (!net) {
      return std::optional<PeerFields>{};
    }
    fields.nets = std::vector<std::string>{std::move(*net)};
    if (!peer->ipBlock->except.empty()) {
      fields.notNets.emplace().reserve(peer->ipBlock->except.size());
      for (const std::string& except : peer->ipBlock->except) {
        auto notNet = masked(except);
        // One bad exception gives up the whole peer; keeping the block without it would allow
        // addresses the policy excludes.
        if (!notNet) {
          return std::optional<PeerFields>{};
        }
        fields.notNets->push_back(std::move(*notNet));
      }
    }
    // An address block stands alone: any selectors on the same peer are not read.
    return std::optional<PeerFields>(std::move(fields));
  }
  // The pod selector is filled in even when absent. A peer with only an empty namespaceSelector
  // therefore gets the orchestrator term as its selector and all() as its namespace selector.
  NEROVA_TRY(fields.selector,
             K8sSelectorToNerova(peer->podSelector ? &*peer->podSelector : nullptr, SelectorKind::kPod));
  NEROVA_TRY(fields.namespaceSelector, K8sSelectorToNerova(
                                           peer->namespaceSelector ? &*peer->namespaceSelector : nullptr,
                                           SelectorKind::kNamespace));
  return std::optional<PeerFields>(std::move(fields));
}

// Merges numeric ports into intervals and keeps named ports, duplicates included, in their input
// order ahead of the numbers. For web, 80-90 and 85-100, total is 11 + 16 = 27, and the result is
// web followed by 80-100.
std::vector<Port> SimplifyPorts(const std::vector<Port>& ports) {
  if (ports.size() <= 1) {
    return ports;
  }
  stdx::intervals::Set<uint16_t> set;
  set.Grow(static_cast<int64_t>(ports.size()));
  size_t named = 0;
  uint64_t total = 0;
  for (const Port& port : ports) {
    if (!port.portName.empty()) {
      ++named;
      continue;
    }
    // An inverted range leaves the whole list as it was. Going on would also make the unsigned
    // subtraction for total wrap around.
    if (port.minPort > port.maxPort) {
      return ports;
    }
    set.Add(port.minPort, port.maxPort);
    total += static_cast<uint64_t>(port.maxPort) - port.minPort + 1;
  }
  // With at most one numeric port there is nothing to merge, so the input order is kept too.
  if (total <= 1) {
    return ports;
  }
  std::vector<Port> out;
  out.reserve(named + set.NumIntervals());
  for (const Port& port : ports) {
    if (!port.portName.empty()) {
      out.push_back(port);
    }
  }
  for (const auto& interval : set.Coalesced()) {
    out.push_back(Port{interval.min, interval.max, {}});
  }
  return out;
}

Result<std::vector<::nerova::api::Rule>> K8sRuleToNerova(const std::vector<networking::NetworkPolicyPeer>& peers,
                                                         const std::vector<networking::NetworkPolicyPort>& ports,
                                                         RuleDirection direction) {
  // An entry without a protocol matches TCP; no entries at all match every protocol.
  std::map<std::string, std::optional<std::vector<Port>>> byProtocol;
  auto add = [&](const networking::NetworkPolicyPort* entry) -> Result<bool> {
    auto fields = K8sPortToNerovaFields(entry);
    if (!fields) {
      return Error::WithCause("failed to parse k8s port: " + fields.error().Message(), fields.error());
    }
    // Neither protocol nor ports means everything matches, so whatever was gathered is replaced by
    // a single unrestricted entry, and false tells the caller to stop.
    if (!fields->protocol && !fields->ports) {
      byProtocol.clear();
      byProtocol[""] = std::nullopt;
      return false;
    }
    const std::string key = fields->protocol ? fields->protocol->String() : std::string();
    // An empty list means no ports gathered yet, while an empty optional means all ports. Once a
    // protocol covers all ports it stays so: TCP entries for 80, then no port, then 443 end as all
    // ports, because the last one finds no list to extend.
    auto [it, inserted] = byProtocol.try_emplace(key, std::vector<Port>{});
    if (!fields->ports) {
      it->second = std::nullopt;
    } else if (it->second) {
      it->second->insert(it->second->end(), fields->ports->begin(), fields->ports->end());
    }
    return true;
  };
  if (ports.empty()) {
    NEROVA_TRY([[maybe_unused]] bool ignored, add(nullptr));
  }
  for (const networking::NetworkPolicyPort& entry : ports) {
    // The default protocol is set on a copy, so the caller's rule keeps its original form and is
    // reported that way if it gets dropped.
    networking::NetworkPolicyPort explicitEntry = entry;
    if (!explicitEntry.protocol) {
      explicitEntry.protocol = std::string(networking::kProtocolTCP);
    }
    NEROVA_TRY(bool more, add(&explicitEntry));
    if (!more) {
      break;
    }
  }

  // Peers are resolved once, ahead of the loop over protocols, so a bad CIDR is logged once and
  // not again for each protocol.
  std::vector<std::optional<PeerFields>> peerFields;
  peerFields.reserve(std::max<size_t>(peers.size(), 1));
  if (peers.empty()) {
    NEROVA_TRY(peerFields.emplace_back(), K8sPeerToNerovaFields(nullptr));
  }
  for (const networking::NetworkPolicyPeer& peer : peers) {
    NEROVA_TRY(peerFields.emplace_back(), K8sPeerToNerovaFields(&peer));
  }

  std::vector<::nerova::api::Rule> rules;
  // TCP 80, TCP 443 and UDP 53 with two peers make 2 * 2 = 4 rules: TCP for both peers, then UDP,
  // since the map is sorted by key. The product is an upper bound, as skipped peers add nothing.
  rules.reserve(byProtocol.size() * peerFields.size());
  for (const auto& [key, list] : byProtocol) {
    std::optional<std::vector<Port>> simplified;
    if (list) {
      simplified = SimplifyPorts(*list);
    }
    std::optional<numorstring::Protocol> protocol;
    if (!key.empty()) {
      protocol = K8sProtocolToNerova(key);
    }
    // A skipped peer must not become a rule with empty fields, because those match any address. If
    // no peer is usable, the result is an empty list and not an error.
    for (const std::optional<PeerFields>& peer : peerFields) {
      if (!peer) {
        continue;
      }
      ::nerova::api::Rule& rule = rules.emplace_back();
      rule.action = std::string(::nerova::api::kActionAllow);
      rule.protocol = protocol;
      ::nerova::api::EntityRule& peerSide = direction == RuleDirection::kIngress ? rule.source : rule.destination;
      // The peer is the source for ingress and the destination for egress, but ports belong to the
      // destination either way. For egress, both therefore end up on the same side of the rule.
      peerSide.selector = peer->selector;
      peerSide.namespaceSelector = peer->namespaceSelector;
      peerSide.nets = peer->nets;
      peerSide.notNets = peer->notNets;
      rule.destination.ports = simplified;
    }
  }
  return rules;
}

// The result can carry a pair and an error together: rules that fail are recorded in dropped while
// the others are still converted, so an error alone does not mean there is no policy. A bad UID or
// a bad policy selector does return an error without a pair.
PolicyConversion K8sNetworkPolicyToNerova(const networking::NetworkPolicy& policy) {
  errors::ErrorPolicyConversion dropped(policy.metadata.name);
  std::vector<::nerova::api::Rule> ingress;
  for (const networking::NetworkPolicyIngressRule& rule : policy.spec.ingress) {
    auto converted = K8sRuleToNerova(rule.from, rule.ports, RuleDirection::kIngress);
    if (!converted) {
      log::WithError(converted.error()).Warn("dropping k8s rule that couldn't be converted.");
      dropped.BadIngressRule(rule, "k8s rule couldn't be converted: " + converted.error().Message());
      continue;
    }
    ingress.insert(ingress.end(), std::make_move_iterator(converted->begin()),
                   std::make_move_iterator(converted->end()));
  }
  std::vector<::nerova::api::Rule> egress;
  for (const networking::NetworkPolicyEgressRule& rule : policy.spec.egress) {
    auto converted = K8sRuleToNerova(rule.to, rule.ports, RuleDirection::kEgress);
    if (!converted) {
      log::WithError(converted.error()).Warn("dropping k8s rule that couldn't be converted");
      dropped.BadEgressRule(rule, "k8s rule couldn't be converted: " + converted.error().Message());
      continue;
    }
    egress.insert(egress.end(), std::make_move_iterator(converted->begin()), std::make_move_iterator(converted->end()));
  }

  const auto& policyTypes = policy.spec.policyTypes;
  // Types come out with ingress first, whatever the input order, and default to ingress when
  // neither is listed. Egress rules without the egress type are logged and stay in the spec, but
  // do not add the type.
  const bool hasIngress = std::ranges::find(policyTypes, networking::kPolicyTypeIngress) != policyTypes.end();
  const bool hasEgress = std::ranges::find(policyTypes, networking::kPolicyTypeEgress) != policyTypes.end();
  std::vector<::nerova::api::PolicyType> types;
  if (hasIngress) {
    types.emplace_back(::nerova::api::kPolicyTypeIngress);
  }
  if (hasEgress) {
    types.emplace_back(::nerova::api::kPolicyTypeEgress);
  } else if (!egress.empty()) {
    log::Warn("K8s PolicyTypes don't include 'egress', but NetworkPolicy has egress rules.");
  }
  if (types.empty()) {
    types.emplace_back(::nerova::api::kPolicyTypeIngress);
  }

  auto uid = ConvertUIDIfSet(policy.metadata.uid);
  if (!uid) {
    return {.error = uid.error()};
  }
  auto selector = K8sSelectorToNerova(&policy.spec.podSelector, SelectorKind::kPod);
  if (!selector) {
    return {.error = selector.error()};
  }

  ::nerova::api::NetworkPolicy value;
  value.typeMeta = {.kind = std::string(model::kKindNetworkPolicy),
                    .apiVersion = std::string(constants::kGroupVersion)};
  value.metadata.name = policy.metadata.name;
  value.metadata.namespaceName = policy.metadata.namespaceName;
  value.metadata.creationTimestamp = policy.metadata.creationTimestamp;
  value.metadata.uid = std::move(*uid);
  value.metadata.resourceVersion = policy.metadata.resourceVersion;
  value.spec.tier = std::string(kKubernetesPolicyTier);
  value.spec.order = kKubernetesPolicyOrder;
  value.spec.selector = std::move(*selector);
  // When no rule was converted for a direction, its field keeps its default value.
  if (!ingress.empty()) {
    value.spec.ingress = std::move(ingress);
  }
  if (!egress.empty()) {
    value.spec.egress = std::move(egress);
  }
  value.spec.types = std::move(types);

  // The key uses the kind for Kubernetes network policies, while the value's own typeMeta carries
  // the system's policy kind. Keep the two apart when changing either.
  model::KVPair pair{.key = model::ResourceKey{.name = policy.metadata.name,
                                               .namespaceName = policy.metadata.namespaceName,
                                               .kind = std::string(model::kKindKubernetesNetworkPolicy)},
                     .revision = policy.metadata.resourceVersion};
  pair.value = model::Value::Make(std::move(value));
  return {.pair = std::move(pair), .error = dropped.GetError()};
}

}  // namespace nerova::backend::k8s::conversion
