#pragma once
// lib/apis/v1/policy.h: the body of a legacy v1 policy and its rules.
//
//   PolicySpec   order, ingress and egress rules, selector ("selector" always written),
//                untracked and pre-DNAT flags, types ("ingress", "egress")
//   Rule         action, IP version, protocol and ICMP (and their negations), source and
//                destination ("action", "source" and "destination" always written)
//   EntityRule   tag, net or nets, selector and ports, each with its negation
//   ICMPFields   an ICMP type and code
//
//   EntityRule side{.net = net::MustParseCIDR("10.0.0.0/8"),
//                   .nets = std::vector{net::MustParseCIDR("10.1.0.0/16")}};
//   side.GetNets();   // [10.1.0.0/16 10.0.0.0/8]: nets, then net

#include "api/numorstring/port.h"
#include "api/rule.h"
#include "api/numorstring/protocol.h"
#include "lib/net/ip.h"
#include "lib/std/json/codec.h"
#include "lib/std/json/fields.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::apis::v1 {

/// A direction a policy governs: kPolicyTypeIngress or kPolicyTypeEgress.
using PolicyType = std::string;
inline constexpr std::string_view kPolicyTypeIngress = "ingress";
inline constexpr std::string_view kPolicyTypeEgress = "egress";

/// An ICMP type and code: the resource kinds' record, the same fields, tags and JSON form.
using ICMPFields = api::ICMPFields;

using NetList = std::vector<net::IPNet>;
using PortList = std::vector<api::numorstring::Port>;

struct EntityRule {
  std::string tag{};
  std::optional<net::IPNet> net{};
  std::optional<NetList> nets{};
  std::string selector{};
  std::optional<PortList> ports{};
  std::string notTag{};
  std::optional<net::IPNet> notNet{};
  std::optional<NetList> notNets{};
  std::string notSelector{};
  std::optional<PortList> notPorts{};

  /// nets when net is absent; net alone when nets is empty; else nets followed by net. The
  /// rule's own lists are not changed.
  std::optional<NetList> GetNets() const;
  /// The same for notNet and notNets.
  std::optional<NetList> GetNotNets() const;

  friend bool operator==(const EntityRule&, const EntityRule&) = default;
  NEROVA_JSON_CODEC(EntityRule);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using E = EntityRule;
    return json::Fields("EntityRule", json::Field("tag", &E::tag, json::kOmitEmpty, "omitempty,tag"),
                        json::Field("net", &E::net, json::kOmitEmpty),
                        json::Field("nets", &E::nets, json::kOmitEmpty),
                        json::Field("selector", &E::selector, json::kOmitEmpty, "omitempty,selector"),
                        json::Field("ports", &E::ports, json::kOmitEmpty, "omitempty,dive"),
                        json::Field("notTag", &E::notTag, json::kOmitEmpty, "omitempty,tag"),
                        json::Field("notNet", &E::notNet, json::kOmitEmpty),
                        json::Field("notNets", &E::notNets, json::kOmitEmpty),
                        json::Field("notSelector", &E::notSelector, json::kOmitEmpty, "omitempty,selector"),
                        json::Field("notPorts", &E::notPorts, json::kOmitEmpty, "omitempty,dive"));
  }
};

struct Rule {
  std::string action{};
  std::optional<int> ipVersion{};
  std::optional<api::numorstring::Protocol> protocol{};
  std::optional<ICMPFields> icmp{};
  std::optional<api::numorstring::Protocol> notProtocol{};
  std::optional<ICMPFields> notICMP{};
  EntityRule source{};
  EntityRule destination{};

  friend bool operator==(const Rule&, const Rule&) = default;
  NEROVA_JSON_CODEC(Rule);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Rule", json::Field("action", &Rule::action, "action"),
                        json::Field("ipVersion", &Rule::ipVersion, json::kOmitEmpty, "omitempty,ipVersion")
                            .Named("IPVersion"),
                        json::Field("protocol", &Rule::protocol, json::kOmitEmpty),
                        json::Field("icmp", &Rule::icmp, json::kOmitEmpty),
                        json::Field("notProtocol", &Rule::notProtocol, json::kOmitEmpty),
                        json::Field("notICMP", &Rule::notICMP, json::kOmitEmpty),
                        json::Field("source", &Rule::source), json::Field("destination", &Rule::destination));
  }
};

struct PolicySpec {
  std::optional<double> order{};
  std::optional<std::vector<Rule>> ingressRules{};
  std::optional<std::vector<Rule>> egressRules{};
  std::string selector{};
  bool doNotTrack = false;
  bool preDNAT = false;
  std::optional<std::vector<PolicyType>> types{};

  friend bool operator==(const PolicySpec&, const PolicySpec&) = default;
  NEROVA_JSON_CODEC(PolicySpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = PolicySpec;
    return json::Fields("PolicySpec", json::Field("order", &S::order, json::kOmitEmpty),
                        json::Field("ingress", &S::ingressRules, json::kOmitEmpty, "omitempty,dive").Named("IngressRules"),
                        json::Field("egress", &S::egressRules, json::kOmitEmpty, "omitempty,dive").Named("EgressRules"),
                        json::Field("selector", &S::selector, "selector"),
                        json::Field("doNotTrack", &S::doNotTrack, json::kOmitEmpty),
                        json::Field("preDNAT", &S::preDNAT, json::kOmitEmpty).Named("PreDNAT"),
                        json::Field("types", &S::types, json::kOmitEmpty, "omitempty,dive,policyType"));
  }
};

}  // namespace nerova::apis::v1
