#pragma once
// api/bgp_filter.h: BGP filters: import and export rules for routes.
//
//   BGPFilter, BGPFilterList           the kind and its list
//   BGPFilterSpec                      four ordered rule lists: export and import, IPv4 and IPv6
//   BGPFilterRuleV4, BGPFilterRuleV6   match criteria, an action and the operations on a route
//   BGPFilterPrefixLengthV4/V6         the prefix-length range a route must have
//   BGPFilterCommunityMatch            the community a route must carry
//   BGPFilterOperation                 exactly one of AddCommunity, PrependASPath, SetPriority
//   IsBGPCommunityValue                the community value form ("65000:100", "1:2:3")
//   kBGPFilterRuleV4Checks, kBGPFilterRuleV6Checks, kBGPFilterOperationChecks
//
//   api::BGPFilterRuleV4 rule{.cidr = "10.0.0.0/8", .matchOperator = "In",
//                             .action = std::string(api::kBGPFilterActionAccept)};
//   rule.operations = {{api::BGPFilterOperation{.setPriority = api::BGPFilterSetPriority{.value = 512}}}};
//
// A rule's "action" is always written; the operation records write their one member always,
// null when absent, so a present-but-empty "prefix" ([]) stays apart from an absent one (null).

#include "api/crd_check.h"
#include "api/frame.h"
#include "api/numorstring/asnumber.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {

/// What happens to a route a rule matches.
using BGPFilterAction = std::string;
inline constexpr std::string_view kBGPFilterActionAccept = "Accept";
inline constexpr std::string_view kBGPFilterActionReject = "Reject";

/// How a route's prefix is compared with a rule's CIDR.
using BGPFilterMatchOperator = std::string;
inline constexpr std::string_view kBGPFilterMatchOperatorEqual = "Equal";
inline constexpr std::string_view kBGPFilterMatchOperatorNotEqual = "NotEqual";
inline constexpr std::string_view kBGPFilterMatchOperatorIn = "In";
inline constexpr std::string_view kBGPFilterMatchOperatorNotIn = "NotIn";

/// Where a route must come from: "RemotePeers" (learned from BGP peers).
using BGPFilterMatchSource = std::string;
inline constexpr std::string_view kBGPFilterSourceRemotePeers = "RemotePeers";

/// The type of peer a route is exchanged with.
using BGPFilterPeerType = std::string;
inline constexpr std::string_view kBGPFilterPeerTypeEBGP = "eBGP";
inline constexpr std::string_view kBGPFilterPeerTypeIBGP = "iBGP";

/// A community value: "aa:nn" with two numbers up to 65535, or "aa:nn:mm" with three numbers up
/// to 4294967295.
using BGPCommunityValue = std::string;

/// True when text is a BGP community value: at most 32 characters; two decimal numbers from 0 to
/// 65535, or three from 0 to 4294967295, joined by ":", each without a leading zero (0 itself is
/// allowed), sign or blank.
bool IsBGPCommunityValue(std::string_view text);

namespace internal {

// What the IPv4 and IPv6 forms of the filter records differ in.
struct BGPFilterV4 {
  static constexpr std::string_view kRuleName = "BGPFilterRuleV4";
  static constexpr std::string_view kPrefixLengthName = "BGPFilterPrefixLengthV4";
  static constexpr std::string_view kCIDRTags = "omitempty,netv4";
  static constexpr std::string_view kPrefixLengthTags = "omitempty,bgpFilterPrefixLengthV4";
};

struct BGPFilterV6 {
  static constexpr std::string_view kRuleName = "BGPFilterRuleV6";
  static constexpr std::string_view kPrefixLengthName = "BGPFilterPrefixLengthV6";
  static constexpr std::string_view kCIDRTags = "omitempty,netv6";
  static constexpr std::string_view kPrefixLengthTags = "omitempty,bgpFilterPrefixLengthV6";
};

}  // namespace internal

/// The range of prefix lengths a route may have: 0 to 32 (IPv4) or 0 to 128 (IPv6).
template <class Family>
struct BGPFilterPrefixLength {
  std::optional<int32_t> min{};
  std::optional<int32_t> max{};

  friend bool operator==(const BGPFilterPrefixLength&, const BGPFilterPrefixLength&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields(Family::kPrefixLengthName,
                        json::Field("min", &BGPFilterPrefixLength::min, json::kOmitEmpty, Family::kPrefixLengthTags),
                        json::Field("max", &BGPFilterPrefixLength::max, json::kOmitEmpty, Family::kPrefixLengthTags));
  }
};
using BGPFilterPrefixLengthV4 = BGPFilterPrefixLength<internal::BGPFilterV4>;
using BGPFilterPrefixLengthV6 = BGPFilterPrefixLength<internal::BGPFilterV6>;

/// The community a route must carry (exactly one value).
struct BGPFilterCommunityMatch {
  std::optional<std::vector<BGPCommunityValue>> values{};

  friend bool operator==(const BGPFilterCommunityMatch&, const BGPFilterCommunityMatch&) = default;
  NEROVA_JSON_CODEC(BGPFilterCommunityMatch);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("BGPFilterCommunityMatch",
                        json::Field("values", &BGPFilterCommunityMatch::values, json::Omit::kNever, "required"));
  }
};

/// Adds a community to the route.
struct BGPFilterAddCommunity {
  std::optional<BGPCommunityValue> value{};

  friend bool operator==(const BGPFilterAddCommunity&, const BGPFilterAddCommunity&) = default;
  NEROVA_JSON_CODEC(BGPFilterAddCommunity);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("BGPFilterAddCommunity",
                        json::Field("value", &BGPFilterAddCommunity::value, json::Omit::kNever, "required"));
  }
};

/// Puts AS numbers in front of the route's AS path, in the order listed.
struct BGPFilterPrependASPath {
  std::optional<std::vector<numorstring::ASNumber>> prefix{};

  friend bool operator==(const BGPFilterPrependASPath&, const BGPFilterPrependASPath&) = default;
  NEROVA_JSON_CODEC(BGPFilterPrependASPath);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("BGPFilterPrependASPath",
                        json::Field("prefix", &BGPFilterPrependASPath::prefix, json::Omit::kNever, "required"));
  }
};

/// Sets the route's priority (1 to 2147483646).
struct BGPFilterSetPriority {
  std::optional<int64_t> value{};

  friend bool operator==(const BGPFilterSetPriority&, const BGPFilterSetPriority&) = default;
  NEROVA_JSON_CODEC(BGPFilterSetPriority);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("BGPFilterSetPriority", json::Field("value", &BGPFilterSetPriority::value, json::Omit::kNever,
                                                            "required,gte=1,lte=2147483646"));
  }
};

/// One change to a matching route; exactly one member is to be set.
struct BGPFilterOperation {
  std::optional<BGPFilterAddCommunity> addCommunity{};
  std::optional<BGPFilterPrependASPath> prependASPath{};
  std::optional<BGPFilterSetPriority> setPriority{};

  friend bool operator==(const BGPFilterOperation&, const BGPFilterOperation&) = default;
  NEROVA_JSON_CODEC(BGPFilterOperation);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("BGPFilterOperation",
                        json::Field("addCommunity", &BGPFilterOperation::addCommunity, json::kOmitEmpty, "omitempty"),
                        json::Field("prependASPath", &BGPFilterOperation::prependASPath, json::kOmitEmpty, "omitempty"),
                        json::Field("setPriority", &BGPFilterOperation::setPriority, json::kOmitEmpty, "omitempty"));
  }
};

/// One filter rule. A rule applies to a route when every criterion that is set matches; the
/// first rule that applies decides the route's fate.
template <class Family>
struct BGPFilterRule {
  std::string cidr{};
  /// Needs cidr; when absent, the range runs from the CIDR's own length to the family's maximum.
  std::optional<BGPFilterPrefixLength<Family>> prefixLength{};
  BGPFilterMatchSource source{};
  /// Outgoing interface name pattern ("*" matches any run of characters).
  std::string interface {};
  /// Set exactly when cidr is set.
  BGPFilterMatchOperator matchOperator{};
  BGPFilterPeerType peerType{};
  std::optional<BGPFilterCommunityMatch> communities{};
  std::optional<std::vector<numorstring::ASNumber>> asPathPrefix{};
  std::optional<int64_t> priority{};
  BGPFilterAction action{};
  /// Applied in order to an accepted route.
  std::optional<std::vector<BGPFilterOperation>> operations{};

  friend bool operator==(const BGPFilterRule&, const BGPFilterRule&) = default;
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using R = BGPFilterRule;
    return json::Fields(Family::kRuleName, json::Field("cidr", &R::cidr, json::kOmitEmpty, Family::kCIDRTags),
                        json::Field("prefixLength", &R::prefixLength, json::kOmitEmpty, "omitempty"),
                        json::Field("source", &R::source, json::kOmitEmpty, "omitempty,oneof=RemotePeers"),
                        json::Field("interface", &R::interface, json::kOmitEmpty, "omitempty,bgpFilterInterface"),
                        json::Field("matchOperator", &R::matchOperator, json::kOmitEmpty),
                        json::Field("peerType", &R::peerType, json::kOmitEmpty, "omitempty,oneof=eBGP iBGP"),
                        json::Field("communities", &R::communities, json::kOmitEmpty, "omitempty"),
                        json::Field("asPathPrefix", &R::asPathPrefix, json::kOmitEmpty, "omitempty"),
                        json::Field("priority", &R::priority, json::kOmitEmpty, "omitempty,gte=1,lte=2147483646"),
                        json::Field("action", &R::action, json::Omit::kNever, "required"),
                        json::Field("operations", &R::operations, json::kOmitEmpty, "omitempty,dive"));
  }
};
using BGPFilterRuleV4 = BGPFilterRule<internal::BGPFilterV4>;
using BGPFilterRuleV6 = BGPFilterRule<internal::BGPFilterV6>;

/// The desired state of a BGPFilter: rule lists tried in order.
struct BGPFilterSpec {
  std::optional<std::vector<BGPFilterRuleV4>> exportV4{};
  std::optional<std::vector<BGPFilterRuleV4>> importV4{};
  std::optional<std::vector<BGPFilterRuleV6>> exportV6{};
  std::optional<std::vector<BGPFilterRuleV6>> importV6{};

  friend bool operator==(const BGPFilterSpec&, const BGPFilterSpec&) = default;
  NEROVA_JSON_CODEC(BGPFilterSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("BGPFilterSpec",
                        json::Field("exportV4", &BGPFilterSpec::exportV4, json::kOmitEmpty, "omitempty,dive"),
                        json::Field("importV4", &BGPFilterSpec::importV4, json::kOmitEmpty, "omitempty,dive"),
                        json::Field("exportV6", &BGPFilterSpec::exportV6, json::kOmitEmpty, "omitempty,dive"),
                        json::Field("importV6", &BGPFilterSpec::importV6, json::kOmitEmpty, "omitempty,dive"));
  }
};

/// BGPFilter: ordered route-filter rules that BGPPeers name.
NEROVA_API_KIND(BGPFilter);

namespace internal {

template <class Family>
constexpr bool CIDRAndOperatorTogether(const BGPFilterRule<Family>& r) {
  return r.cidr.empty() == r.matchOperator.empty();
}

template <class Family>
constexpr bool PrefixLengthNeedsCIDR(const BGPFilterRule<Family>& r) {
  return !r.prefixLength.has_value() || !r.cidr.empty();
}

template <class Family>
constexpr bool OperationsOnlyWithAccept(const BGPFilterRule<Family>& r) {
  return !r.operations.has_value() || r.operations->empty() || r.action == kBGPFilterActionAccept;
}

template <class Family>
constexpr bool HasAction(const BGPFilterRule<Family>& r) {
  return !r.action.empty();
}

template <class Family>
constexpr bool AtMostTenOperations(const BGPFilterRule<Family>& r) {
  return !r.operations.has_value() || r.operations->size() <= 10;
}

// The enumerations of a rule: an empty text passes here (a missing action is HasAction's).
template <class Family>
constexpr bool KnownSource(const BGPFilterRule<Family>& r) {
  return r.source.empty() || r.source == kBGPFilterSourceRemotePeers;
}

template <class Family>
constexpr bool KnownMatchOperator(const BGPFilterRule<Family>& r) {
  return r.matchOperator.empty() || r.matchOperator == kBGPFilterMatchOperatorEqual ||
         r.matchOperator == kBGPFilterMatchOperatorNotEqual || r.matchOperator == kBGPFilterMatchOperatorIn ||
         r.matchOperator == kBGPFilterMatchOperatorNotIn;
}

template <class Family>
constexpr bool KnownPeerType(const BGPFilterRule<Family>& r) {
  return r.peerType.empty() || r.peerType == kBGPFilterPeerTypeEBGP || r.peerType == kBGPFilterPeerTypeIBGP;
}

template <class Family>
constexpr bool KnownAction(const BGPFilterRule<Family>& r) {
  return r.action.empty() || r.action == kBGPFilterActionAccept || r.action == kBGPFilterActionReject;
}

bool IsOneCommunityValue(const std::optional<BGPFilterCommunityMatch>& match);

template <class Family>
bool CommunityMatchIsOneValue(const BGPFilterRule<Family>& r) {
  return IsOneCommunityValue(r.communities);
}

// The rule checks of one family, in the definition's order.
template <class Family>
inline constexpr CrdCheck<BGPFilterRule<Family>> kBGPFilterRuleChecks[] = {
    {"cidr and matchOperator together", FieldErrorReason::kInvalid,
     "cidr and matchOperator must both be set or both be empty", CIDRAndOperatorTogether<Family>},
    {"prefixLength needs cidr", FieldErrorReason::kInvalid, "cidr is required when prefixLength is set",
     PrefixLengthNeedsCIDR<Family>},
    {"operations only with action Accept", FieldErrorReason::kInvalid, "operations may only be used with action Accept",
     OperationsOnlyWithAccept<Family>},
    {"action is set", FieldErrorReason::kRequired, "action in body is required", HasAction<Family>},
    {"communities holds exactly one community value", FieldErrorReason::kInvalid,
     "communities.values in body must hold exactly one community value", CommunityMatchIsOneValue<Family>},
    {"at most ten operations", FieldErrorReason::kInvalid, "operations in body should have at most 10 items",
     AtMostTenOperations<Family>},
    {"source is RemotePeers", FieldErrorReason::kInvalid, "source in body should be one of [RemotePeers]",
     KnownSource<Family>},
    {"matchOperator is a known operator", FieldErrorReason::kInvalid,
     "matchOperator in body should be one of [Equal NotEqual In NotIn]", KnownMatchOperator<Family>},
    {"peerType is eBGP or iBGP", FieldErrorReason::kInvalid, "peerType in body should be one of [eBGP iBGP]",
     KnownPeerType<Family>},
    {"action is Accept or Reject", FieldErrorReason::kInvalid, "action in body should be one of [Accept Reject]",
     KnownAction<Family>},
};

}  // namespace internal

/// The checks of the BGPFilter definition on each rule of exportV4 and importV4: its three
/// rules first, then the required action, the one-value community match (in the community
/// value form), the bound on operations and the values the definition lists for each
/// enumeration. Each operation has kBGPFilterOperationChecks.
inline constexpr const auto& kBGPFilterRuleV4Checks = internal::kBGPFilterRuleChecks<internal::BGPFilterV4>;
/// The same checks on each rule of exportV6 and importV6.
inline constexpr const auto& kBGPFilterRuleV6Checks = internal::kBGPFilterRuleChecks<internal::BGPFilterV6>;

namespace internal {

bool AddCommunityIsValid(const BGPFilterOperation& op);
bool PrependASPathIsValid(const BGPFilterOperation& op);
bool SetPriorityIsValid(const BGPFilterOperation& op);

constexpr bool ExactlyOneOperation(const BGPFilterOperation& op) {
  return op.addCommunity.has_value() + op.prependASPath.has_value() + op.setPriority.has_value() == 1;
}

}  // namespace internal

/// The checks of the BGPFilter definition on each entry of a rule's operations.
inline constexpr CrdCheck<BGPFilterOperation> kBGPFilterOperationChecks[] = {
    {"exactly one operation", FieldErrorReason::kInvalid,
     "exactly one of addCommunity, prependASPath and setPriority must be set", internal::ExactlyOneOperation},
    {"addCommunity has a community value", FieldErrorReason::kInvalid,
     "addCommunity.value in body must be a community value aa:nn or aa:nn:mm", internal::AddCommunityIsValid},
    {"prependASPath holds 1 to 10 AS numbers", FieldErrorReason::kInvalid,
     "prependASPath.prefix in body must hold 1 to 10 AS numbers", internal::PrependASPathIsValid},
    {"setPriority has a value from 1 to 2147483646", FieldErrorReason::kInvalid,
     "setPriority.value in body must be between 1 and 2147483646", internal::SetPriorityIsValid},
};

}  // namespace nerova::api
