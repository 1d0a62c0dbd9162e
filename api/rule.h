#pragma once
// api/rule.h: one rule of a policy's or profile's ordered ingress or egress list: packet match
// criteria and the action for packets that match.
//
//   Action               "Allow", "Deny", "Log" or "Pass"
//   Rule                 action, IP version, protocol, ICMP, source, destination, HTTP, metadata
//   EntityRule           criteria on the source or the destination of a packet
//   ICMPFields           an ICMP type and code
//   HTTPMatch, HTTPPath  HTTP methods and paths
//   ServiceMatch         a Kubernetes service by name and namespace
//   ServiceAccountMatch  service accounts by name or selector
//   RuleMetadata         free annotations of a rule
//   kRuleChecks, kEntityRuleChecks, kICMPChecks   the resource definitions' checks on rules
//
//   Rule allowWeb{.action = std::string(kActionAllow),
//                 .protocol = numorstring::Protocol::FromName("TCP"),
//                 .destination = {.ports = std::vector{numorstring::Port::Single(80)}}};
//   json::Encode(allowWeb);  // {"action":"Allow","protocol":"TCP","source":{},"destination":{"ports":[80]}}
//
// Every criterion a rule sets must hold for a packet to match; each positive criterion has a
// negated twin (notProtocol, notICMP, notNets, notSelector, notPorts) and both may be set.
// Lists and maps are optional so that an absent one stays apart from a present empty one; all
// are left out of the JSON when empty. Records are plain values: a copy shares nothing with
// its source.

#include "api/crd_check.h"
#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "lib/std/json/fields.h"
#include "lib/std/sortedmap/map.h"
#include "lib/std/json/codec.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {

/// What happens to a packet that matches a rule. Held as text so that a value outside the four
/// reaches validation as written.
using Action = std::string;
/// The packet is let through.
inline constexpr std::string_view kActionAllow = "Allow";
/// The packet is dropped.
inline constexpr std::string_view kActionDeny = "Deny";
/// The packet is only logged.
inline constexpr std::string_view kActionLog = "Log";
/// Evaluation of the current tier ends and the next tier decides.
inline constexpr std::string_view kActionPass = "Pass";

/// An ICMP type and code; a code needs a type.
struct ICMPFields {
  /// 0 to 254 (8 is an echo request).
  std::optional<int> type{};
  /// 0 to 255.
  std::optional<int> code{};

  friend bool operator==(const ICMPFields&, const ICMPFields&) = default;
  NEROVA_JSON_CODEC(ICMPFields);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ICMPFields",
                        json::Field("type", &ICMPFields::type, json::kOmitEmpty, "omitempty,gte=0,lte=254"),
                        json::Field("code", &ICMPFields::code, json::kOmitEmpty, "omitempty,gte=0,lte=255"));
  }
};

/// One HTTP path: exactly one of exact and prefix is set, beginning with "/" and holding no "?"
/// and no "#" (resource validation checks this).
struct HTTPPath {
  std::string exact{};
  std::string prefix{};

  friend bool operator==(const HTTPPath&, const HTTPPath&) = default;
  NEROVA_JSON_CODEC(HTTPPath);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HTTPPath", json::Field("exact", &HTTPPath::exact, json::kOmitEmpty, "omitempty"),
                        json::Field("prefix", &HTTPPath::prefix, json::kOmitEmpty, "omitempty"));
  }
};

/// HTTP request criteria: the method is one of methods and the path matches one of paths.
struct HTTPMatch {
  std::optional<std::vector<std::string>> methods{};
  std::optional<std::vector<HTTPPath>> paths{};

  friend bool operator==(const HTTPMatch&, const HTTPMatch&) = default;
  NEROVA_JSON_CODEC(HTTPMatch);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HTTPMatch", json::Field("methods", &HTTPMatch::methods, json::kOmitEmpty, "omitempty"),
                        json::Field("paths", &HTTPMatch::paths, json::kOmitEmpty, "omitempty"));
  }
};

/// The endpoints of one Kubernetes service, matched only on each endpoint's own port.
struct ServiceMatch {
  std::string name{};
  /// "namespace"; empty means the policy's own namespace.
  std::string namespaceName{};

  friend bool operator==(const ServiceMatch&, const ServiceMatch&) = default;
  NEROVA_JSON_CODEC(ServiceMatch);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ServiceMatch", json::Field("name", &ServiceMatch::name, json::kOmitEmpty, "omitempty,name"),
                        json::Field("namespace", &ServiceMatch::namespaceName, json::kOmitEmpty, "omitempty,name"));
  }
};

/// Pods running as a matching service account: one of names, and matching selector when both
/// are set.
struct ServiceAccountMatch {
  std::optional<std::vector<std::string>> names{};
  std::string selector{};

  friend bool operator==(const ServiceAccountMatch&, const ServiceAccountMatch&) = default;
  NEROVA_JSON_CODEC(ServiceAccountMatch);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields(
        "ServiceAccountMatch",
        json::Field("names", &ServiceAccountMatch::names, json::kOmitEmpty, "omitempty,dive,name"),
        json::Field("selector", &ServiceAccountMatch::selector, json::kOmitEmpty, "omitempty,selector"));
  }
};

/// Criteria on one side (source or destination) of a packet.
struct EntityRule {
  /// Addresses inside any of these networks.
  std::optional<std::vector<std::string>> nets{};
  /// Endpoints the selector expression selects.
  std::string selector{};
  /// Restricts selector to endpoints in the selected namespaces.
  std::string namespaceSelector{};
  std::optional<ServiceMatch> services{};
  /// Any of these ports or ranges; needs protocol TCP, UDP or SCTP.
  std::optional<std::vector<numorstring::Port>> ports{};
  std::optional<std::vector<std::string>> notNets{};
  std::string notSelector{};
  std::optional<std::vector<numorstring::Port>> notPorts{};
  std::optional<ServiceAccountMatch> serviceAccounts{};

  friend bool operator==(const EntityRule&, const EntityRule&) = default;
  NEROVA_JSON_CODEC(EntityRule);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields(
        "EntityRule", json::Field("nets", &EntityRule::nets, json::kOmitEmpty, "omitempty,dive,net"),
        json::Field("selector", &EntityRule::selector, json::kOmitEmpty, "omitempty,selector"),
        json::Field("namespaceSelector", &EntityRule::namespaceSelector, json::kOmitEmpty, "omitempty,selector"),
        json::Field("services", &EntityRule::services, json::kOmitEmpty, "omitempty"),
        json::Field("ports", &EntityRule::ports, json::kOmitEmpty, "omitempty,dive"),
        json::Field("notNets", &EntityRule::notNets, json::kOmitEmpty, "omitempty,dive,net"),
        json::Field("notSelector", &EntityRule::notSelector, json::kOmitEmpty, "omitempty,selector"),
        json::Field("notPorts", &EntityRule::notPorts, json::kOmitEmpty, "omitempty,dive"),
        json::Field("serviceAccounts", &EntityRule::serviceAccounts, json::kOmitEmpty, "omitempty"));
  }
};

/// Free key/value information about a rule.
struct RuleMetadata {
  std::optional<stdx::sortedmap::StringMap> annotations{};

  friend bool operator==(const RuleMetadata&, const RuleMetadata&) = default;
  NEROVA_JSON_CODEC(RuleMetadata);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("RuleMetadata", json::Field("annotations", &RuleMetadata::annotations, json::kOmitEmpty));
  }
};

/// One policy rule. source and destination are records held by value: always written, "{}"
/// when empty; action is always written ("" when empty).
struct Rule {
  Action action{};
  /// 4 or 6: restricts the rule to IPv4 or IPv6 packets.
  std::optional<int> ipVersion{};
  std::optional<numorstring::Protocol> protocol{};
  /// Meaningful only with protocol ICMP or ICMPv6.
  std::optional<ICMPFields> icmp{};
  std::optional<numorstring::Protocol> notProtocol{};
  std::optional<ICMPFields> notICMP{};
  EntityRule source{};
  EntityRule destination{};
  std::optional<HTTPMatch> http{};
  std::optional<RuleMetadata> metadata{};

  friend bool operator==(const Rule&, const Rule&) = default;
  NEROVA_JSON_CODEC(Rule);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Rule", json::Field("action", &Rule::action),
                        json::Field("ipVersion", &Rule::ipVersion, json::kOmitEmpty, "omitempty"),
                        json::Field("protocol", &Rule::protocol, json::kOmitEmpty, "omitempty"),
                        json::Field("icmp", &Rule::icmp, json::kOmitEmpty, "omitempty"),
                        json::Field("notProtocol", &Rule::notProtocol, json::kOmitEmpty, "omitempty"),
                        json::Field("notICMP", &Rule::notICMP, json::kOmitEmpty, "omitempty"),
                        json::Field("source", &Rule::source, json::kOmitEmpty, "omitempty"),
                        json::Field("destination", &Rule::destination, json::kOmitEmpty, "omitempty"),
                        json::Field("http", &Rule::http, json::kOmitEmpty, "omitempty"),
                        json::Field("metadata", &Rule::metadata, json::kOmitEmpty, "omitempty"));
  }
};

namespace internal {

// True when protocol is, as the resource definitions compare it, the number number or the name
// name (exactly, case included). A name that is a decimal number counts as that number.
bool ProtocolIs(const numorstring::Protocol& protocol, std::string_view name, int number);
// A number from 1 to 255 or one of TCP, UDP, ICMP, ICMPv6, SCTP, UDPLite.
bool IsSchemaProtocol(const numorstring::Protocol& protocol);
// When protocol is ICMP (ICMPv6), an ipVersion that is set is 4 (6).
bool IcmpVersionAgrees(const std::optional<numorstring::Protocol>& protocol, const std::optional<int>& ipVersion,
                       std::string_view name, int number, int version);
bool Empty(const std::optional<std::vector<std::string>>& list);
bool Empty(const std::optional<std::vector<numorstring::Port>>& list);

}  // namespace internal

/// The resource definitions' checks on each rule, for ingress and egress alike.
inline constexpr CrdCheck<Rule> kRuleChecks[] = {
    {"http with protocol needs TCP", FieldErrorReason::kInvalid,
     "rules with HTTP match must have protocol TCP or unset",
     [](const Rule& r) { return !r.http || !r.protocol || internal::ProtocolIs(*r.protocol, "TCP", 6); }},
    {"http only on Allow", FieldErrorReason::kForbidden, "HTTP match is only valid on Allow rules",
     [](const Rule& r) { return !r.http || r.action == kActionAllow; }},
    {"no destination ports with services", FieldErrorReason::kForbidden,
     "ports and notPorts cannot be specified with services",
     [](const Rule& r) {
       return !r.destination.services ||
              (internal::Empty(r.destination.ports) && internal::Empty(r.destination.notPorts));
     }},
    {"icmp needs an ICMP protocol", FieldErrorReason::kInvalid, "ICMP fields require protocol to be ICMP or ICMPv6",
     [](const Rule& r) {
       return !r.icmp || (r.protocol && (internal::ProtocolIs(*r.protocol, "ICMP", 1) ||
                                         internal::ProtocolIs(*r.protocol, "ICMPv6", 58)));
     }},
    {"protocol ICMP with ipVersion 4", FieldErrorReason::kInvalid, "protocol ICMP requires ipVersion 4",
     [](const Rule& r) { return internal::IcmpVersionAgrees(r.protocol, r.ipVersion, "ICMP", 1, 4); }},
    {"protocol ICMPv6 with ipVersion 6", FieldErrorReason::kInvalid, "protocol ICMPv6 requires ipVersion 6",
     [](const Rule& r) { return internal::IcmpVersionAgrees(r.protocol, r.ipVersion, "ICMPv6", 58, 6); }},
    {"notProtocol ICMP with ipVersion 4", FieldErrorReason::kInvalid, "protocol ICMP requires ipVersion 4",
     [](const Rule& r) { return internal::IcmpVersionAgrees(r.notProtocol, r.ipVersion, "ICMP", 1, 4); }},
    {"notProtocol ICMPv6 with ipVersion 6", FieldErrorReason::kInvalid, "protocol ICMPv6 requires ipVersion 6",
     [](const Rule& r) { return internal::IcmpVersionAgrees(r.notProtocol, r.ipVersion, "ICMPv6", 58, 6); }},
    {"protocol is a known name or 1-255", FieldErrorReason::kInvalid,
     "protocol must be a name (TCP, UDP, ICMP, ICMPv6, SCTP, UDPLite) or a number in 1-255",
     [](const Rule& r) { return !r.protocol || internal::IsSchemaProtocol(*r.protocol); }},
    {"notProtocol is a known name or 1-255", FieldErrorReason::kInvalid,
     "protocol must be a name (TCP, UDP, ICMP, ICMPv6, SCTP, UDPLite) or a number in 1-255",
     [](const Rule& r) { return !r.notProtocol || internal::IsSchemaProtocol(*r.notProtocol); }},
};

/// The resource definitions' checks on the source and on the destination of each rule.
inline constexpr CrdCheck<EntityRule> kEntityRuleChecks[] = {
    {"no global() in selector", FieldErrorReason::kInvalid,
     "global() can only be used in an EntityRule namespaceSelector",
     [](const EntityRule& e) { return e.selector.find("global(") == std::string::npos; }},
    {"no namespaceSelector with services", FieldErrorReason::kForbidden,
     "cannot specify NamespaceSelector and Services on the same rule",
     [](const EntityRule& e) { return !e.services || e.namespaceSelector.empty(); }},
    {"not both serviceAccounts and services", FieldErrorReason::kForbidden,
     "cannot specify ServiceAccounts and Services on the same rule",
     [](const EntityRule& e) { return !(e.services && e.serviceAccounts); }},
    {"services names a service", FieldErrorReason::kRequired, "services must specify a service name",
     [](const EntityRule& e) { return !e.services || !e.services->name.empty(); }},
    {"no selectors with services", FieldErrorReason::kForbidden,
     "cannot specify Selector/NotSelector and Services on the same rule",
     [](const EntityRule& e) { return !e.services || (e.selector.empty() && e.notSelector.empty()); }},
    {"no nets with services", FieldErrorReason::kForbidden, "cannot specify Nets/NotNets and Services on the same rule",
     [](const EntityRule& e) { return !e.services || (internal::Empty(e.nets) && internal::Empty(e.notNets)); }},
};

/// The resource definitions' check on icmp and on notICMP.
inline constexpr CrdCheck<ICMPFields> kICMPChecks[] = {
    {"code needs a type", FieldErrorReason::kInvalid, "ICMP code specified without an ICMP type",
     [](const ICMPFields& f) { return !f.code || f.type.has_value(); }},
};

}  // namespace nerova::api
