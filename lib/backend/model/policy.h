#pragma once
// lib/backend/model/policy.h: the v1 policy and rule values that the policy calculation
// consumes, as stored under policy keys and written in log lines.
//
//   Policy        one policy of any v3 policy kind, converted: tier, order, rules, selector, ...
//   Rule          one converted rule: flat source and destination criteria, "!" keys negated
//   HTTPMatch     HTTP methods and paths of a rule
//   RuleMetadata  annotations of a rule
//   JoinNets      the text of a list of networks: "10.0.0.0/8,<nil>,fd00::/8"
//
//   Rule r{.action = "deny", .protocol = numorstring::Protocol::FromName("tcp"),
//          .srcNet = net::MustParseCIDR("10.0.0.0/8"),
//          .dstPorts = std::vector{numorstring::Port::Single(80)}};
//   r.String();   // "deny tcp from cidr 10.0.0.0/8 to ports 80"
//
// These are not the v3 records of api/rule.h and api/network_policy.h. Every Rule member and
// every Policy member except selector is left out of the JSON when empty or absent. The text
// forms are for people reading logs; nothing parses them.

#include "api/network_policy.h"
#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "api/rule.h"
#include "lib/net/ip.h"
#include "lib/std/boxed/optional.h"
#include "lib/std/compactstr/text.h"
#include "lib/std/json/boxed.h"
#include "lib/std/json/fields.h"
#include "lib/std/sortedmap/map.h"
#include "lib/std/json/codec.h"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nerova::stdx::gofmt {
class Printer;
}  // namespace nerova::stdx::gofmt

namespace nerova::backend::model {

/// HTTP request criteria of a rule.
struct HTTPMatch {
  std::optional<std::vector<std::string>> methods{};
  std::optional<std::vector<nerova::api::HTTPPath>> paths{};

  friend bool operator==(const HTTPMatch&, const HTTPMatch&) = default;
  NEROVA_JSON_CODEC(HTTPMatch);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HTTPMatch", json::Field("methods", &HTTPMatch::methods, json::kOmitEmpty),
                        json::Field("paths", &HTTPMatch::paths, json::kOmitEmpty));
  }
};

/// Annotations of a rule.
struct RuleMetadata {
  std::optional<stdx::sortedmap::StringMap> annotations{};

  friend bool operator==(const RuleMetadata&, const RuleMetadata&) = default;
  NEROVA_JSON_CODEC(RuleMetadata);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("RuleMetadata", json::Field("annotations", &RuleMetadata::annotations, json::kOmitEmpty));
  }
};

/// A network list entry; absent entries come from a JSON null and print "<nil>".
using NetList = std::vector<std::optional<net::IPNet>>;

/// One v1 rule. The members named not* negate their match; the original* members keep what the
/// v3 rule said, while srcSelector and dstSelector hold what is actually matched. A node holds
/// every rule of every policy, and a rule sets few of its members: the texts are compact texts
/// (read like const std::strings) and the optional protocols, nets, lists, HTTP match and
/// metadata are out-of-line optionals (read like std::optionals), a pointer each when absent.
struct Rule {
  /// The action word, lower case ("allow", "deny", "next-tier", "log").
  stdx::compactstr::Text action{};
  std::optional<int> ipVersion{};
  stdx::boxed::Optional<nerova::api::numorstring::Protocol> protocol{};
  stdx::boxed::Optional<nerova::api::numorstring::Protocol> notProtocol{};
  std::optional<int> icmpType{};
  std::optional<int> icmpCode{};
  std::optional<int> notICMPType{};
  std::optional<int> notICMPCode{};

  stdx::compactstr::Text srcTag{};
  stdx::boxed::Optional<net::IPNet> srcNet{};
  stdx::boxed::Optional<NetList> srcNets{};
  stdx::compactstr::Text srcSelector{};
  stdx::boxed::Optional<std::vector<nerova::api::numorstring::Port>> srcPorts{};
  stdx::compactstr::Text srcService{};
  stdx::compactstr::Text srcServiceNamespace{};

  stdx::compactstr::Text dstTag{};
  stdx::compactstr::Text dstSelector{};
  stdx::boxed::Optional<net::IPNet> dstNet{};
  stdx::boxed::Optional<NetList> dstNets{};
  stdx::boxed::Optional<std::vector<nerova::api::numorstring::Port>> dstPorts{};
  stdx::compactstr::Text dstService{};
  stdx::compactstr::Text dstServiceNamespace{};

  stdx::compactstr::Text notSrcTag{};
  stdx::boxed::Optional<net::IPNet> notSrcNet{};
  stdx::boxed::Optional<NetList> notSrcNets{};
  stdx::compactstr::Text notSrcSelector{};
  stdx::boxed::Optional<std::vector<nerova::api::numorstring::Port>> notSrcPorts{};
  stdx::compactstr::Text notDstTag{};
  stdx::compactstr::Text notDstSelector{};
  stdx::boxed::Optional<net::IPNet> notDstNet{};
  stdx::boxed::Optional<NetList> notDstNets{};
  stdx::boxed::Optional<std::vector<nerova::api::numorstring::Port>> notDstPorts{};

  stdx::compactstr::Text originalSrcSelector{};
  stdx::compactstr::Text originalSrcNamespaceSelector{};
  stdx::compactstr::Text originalDstSelector{};
  stdx::compactstr::Text originalDstNamespaceSelector{};
  stdx::compactstr::Text originalNotSrcSelector{};
  stdx::compactstr::Text originalNotDstSelector{};
  stdx::boxed::Optional<std::vector<std::string>> originalSrcServiceAccountNames{};
  stdx::compactstr::Text originalSrcServiceAccountSelector{};
  stdx::boxed::Optional<std::vector<std::string>> originalDstServiceAccountNames{};
  stdx::compactstr::Text originalDstServiceAccountSelector{};

  stdx::boxed::Optional<HTTPMatch> httpMatch{};
  stdx::boxed::Optional<RuleMetadata> metadata{};

  /// srcNets' entries, then srcNet when set (the two combined as one list).
  NetList AllSrcNets() const;
  /// dstNets' entries, then dstNet when set.
  NetList AllDstNets() const;
  /// notSrcNets' entries, then notSrcNet when set.
  NetList AllNotSrcNets() const;
  /// notDstNets' entries, then notDstNet when set.
  NetList AllNotDstNets() const;

  /// One line: the action ("Allow" when empty), the protocols, the ICMP criteria, then "from"
  /// and the source criteria and "to" and the destination criteria (each only when one is set),
  /// for example `deny tcp from cidr 10.0.0.0/8 to ports 80,8080:8090 selector "app == 'x'"`.
  /// Services, service accounts, original* members, the IP version and metadata are not printed.
  std::string String() const;

  friend bool operator==(const Rule&, const Rule&) = default;
  NEROVA_JSON_CODEC(Rule);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    constexpr auto e = json::kOmitEmpty;
    return json::Fields(
        "Rule", json::Field("action", &Rule::action, e),
        json::Field("ip_version", &Rule::ipVersion, e, "omitempty,ipVersion"),
        json::Field("protocol", &Rule::protocol, e, "omitempty"),
        json::Field("!protocol", &Rule::notProtocol, e, "omitempty"),
        json::Field("icmp_type", &Rule::icmpType, e, "omitempty,gte=0,lte=254"),
        json::Field("icmp_code", &Rule::icmpCode, e, "omitempty,gte=0,lte=255"),
        json::Field("!icmp_type", &Rule::notICMPType, e, "omitempty,gte=0,lte=254"),
        json::Field("!icmp_code", &Rule::notICMPCode, e, "omitempty,gte=0,lte=255"),
        json::Field("src_tag", &Rule::srcTag, e, "omitempty,tag"), json::Field("src_net", &Rule::srcNet, e),
        json::Field("src_nets", &Rule::srcNets, e),
        json::Field("src_selector", &Rule::srcSelector, e, "omitempty,selector"),
        json::Field("src_ports", &Rule::srcPorts, e, "omitempty,dive"),
        json::Field("src_service", &Rule::srcService, e), json::Field("src_service_ns", &Rule::srcServiceNamespace, e),
        json::Field("dst_tag", &Rule::dstTag, e, "omitempty,tag"),
        json::Field("dst_selector", &Rule::dstSelector, e, "omitempty,selector"),
        json::Field("dst_net", &Rule::dstNet, e), json::Field("dst_nets", &Rule::dstNets, e),
        json::Field("dst_ports", &Rule::dstPorts, e, "omitempty,dive"),
        json::Field("dst_service", &Rule::dstService, e), json::Field("dst_service_ns", &Rule::dstServiceNamespace, e),
        json::Field("!src_tag", &Rule::notSrcTag, e, "omitempty,tag"), json::Field("!src_net", &Rule::notSrcNet, e),
        json::Field("!src_nets", &Rule::notSrcNets, e),
        json::Field("!src_selector", &Rule::notSrcSelector, e, "omitempty,selector"),
        json::Field("!src_ports", &Rule::notSrcPorts, e, "omitempty,dive"),
        json::Field("!dst_tag", &Rule::notDstTag, e),
        json::Field("!dst_selector", &Rule::notDstSelector, e, "omitempty,selector"),
        json::Field("!dst_net", &Rule::notDstNet, e), json::Field("!dst_nets", &Rule::notDstNets, e),
        json::Field("!dst_ports", &Rule::notDstPorts, e, "omitempty,dive"),
        json::Field("orig_src_selector", &Rule::originalSrcSelector, e, "omitempty,selector"),
        json::Field("orig_src_namespace_selector", &Rule::originalSrcNamespaceSelector, e, "omitempty,selector"),
        json::Field("orig_dst_selector", &Rule::originalDstSelector, e, "omitempty,selector"),
        json::Field("orig_dst_namespace_selector", &Rule::originalDstNamespaceSelector, e, "omitempty,selector"),
        json::Field("!orig_src_selector", &Rule::originalNotSrcSelector, e, "omitempty,selector"),
        json::Field("!orig_dst_selector", &Rule::originalNotDstSelector, e, "omitempty,selector"),
        json::Field("orig_src_service_acct_names", &Rule::originalSrcServiceAccountNames, e),
        json::Field("orig_src_service_acct_selector", &Rule::originalSrcServiceAccountSelector, e,
                    "omitempty,selector"),
        json::Field("orig_dst_service_acct_names", &Rule::originalDstServiceAccountNames, e),
        json::Field("orig_dst_service_acct_selector", &Rule::originalDstServiceAccountSelector, e,
                    "omitempty,selector"),
        json::Field("http", &Rule::httpMatch, e), json::Field("metadata", &Rule::metadata, e));
  }
};

/// One v1 policy.
struct Policy {
  /// "namespace" of a namespaced policy.
  std::string namespaceName{};
  std::string tier{};
  std::optional<double> order{};
  std::optional<std::vector<Rule>> inboundRules{};
  std::optional<std::vector<Rule>> outboundRules{};
  /// Always written.
  std::string selector{};
  /// "untracked".
  bool doNotTrack = false;
  std::optional<stdx::sortedmap::StringMap> annotations{};
  bool preDNAT = false;
  bool applyOnForward = false;
  /// Lower case: "ingress", "egress".
  std::optional<std::vector<std::string>> types{};
  std::optional<std::vector<nerova::api::PolicyPerformanceHint>> performanceHints{};
  /// For a staged policy, its staged action.
  std::optional<nerova::api::StagedAction> stagedAction{};

  /// One line of ","-joined items: tier: (when set), order: (when set, in Go's %g form),
  /// selector: (quoted), inbound: and outbound: (rules joined by ";"), untracked:, pre_dnat:,
  /// apply_on_forward:, types: (joined by ";"), performance_hints: (when any) and
  /// staged_action: (when set). The namespace and annotations are not printed.
  std::string String() const;

  friend bool operator==(const Policy&, const Policy&) = default;
  NEROVA_JSON_CODEC(Policy);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    constexpr auto e = json::kOmitEmpty;
    return json::Fields(
        "Policy", json::Field("namespace", &Policy::namespaceName, e), json::Field("tier", &Policy::tier, e),
        json::Field("order", &Policy::order, e),
        json::Field("inbound_rules", &Policy::inboundRules, e, "omitempty,dive"),
        json::Field("outbound_rules", &Policy::outboundRules, e, "omitempty,dive"),
        json::Field("selector", &Policy::selector, "selector"), json::Field("untracked", &Policy::doNotTrack, e),
        json::Field("annotations", &Policy::annotations, e), json::Field("pre_dnat", &Policy::preDNAT, e),
        json::Field("apply_on_forward", &Policy::applyOnForward, e), json::Field("types", &Policy::types, e),
        json::Field("performance_hints", &Policy::performanceHints, e, nerova::api::kPerformanceHintsTags),
        json::Field("staged_action", &Policy::stagedAction, e));
  }
};

/// Each network's CIDR text, "<nil>" for an absent entry, joined by ","; "" for no entries.
std::string JoinNets(std::span<const std::optional<net::IPNet>> nets);

// Go-style formatting hooks (lib/std/gofmt): %v and %s print String().
void FormatGo(stdx::gofmt::Printer& p, const Rule& rule);
void FormatGo(stdx::gofmt::Printer& p, const Policy& policy);

}  // namespace nerova::backend::model
