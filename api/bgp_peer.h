#pragma once
// api/bgp_peer.h: BGP peers: the BGP sessions nodes open.
//
//   BGPPeer, BGPPeerList   the kind and its list
//   BGPPeerSpec            which nodes peer with which address, nodes or local workloads, and
//                          the options of the peerings (password, timers, filters, next hop)
//   NextHopMode, SourceAddress, ReversePeering   the string enumerations of the resource spec
//   IsValidBGPPeerIP       the definition's rule for "peerIP"
//   kBGPPeerChecks         the resource definition's checks on the resource spec
//
//   api::BGPPeer peer{.metadata = {.name = "rack-1-tor"}};
//   peer.spec.nodeSelector = "rack == '1'";
//   peer.spec.peerIP = "[fd00::1]:179";
//   peer.spec.asNumber = numorstring::ASNumber(65001);
//
// "asNumber" is left out when 0; every optional value is written once present, even when zero.

#include "api/bgp_configuration.h"
#include "api/crd_check.h"
#include "api/frame.h"
#include "api/numorstring/asnumber.h"
#include "lib/std/json/fields.h"
#include "platform/k8s/meta/duration.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {

/// How the next hop of routes on a peering is set.
using NextHopMode = std::string;
inline constexpr std::string_view kNextHopModeAuto = "Auto";
inline constexpr std::string_view kNextHopModeSelf = "Self";
inline constexpr std::string_view kNextHopModeKeep = "Keep";

/// Whether the node's address is the source address of the peerings; empty counts as UseNodeIP.
using SourceAddress = std::string;
inline constexpr std::string_view kSourceAddressUseNodeIP = "UseNodeIP";
inline constexpr std::string_view kSourceAddressNone = "None";

/// Whether the reverse of a selector-made node-to-node peering is made automatically.
using ReversePeering = std::string;
inline constexpr std::string_view kReversePeeringAuto = "Auto";
inline constexpr std::string_view kReversePeeringManual = "Manual";

/// The desired state of a BGPPeer.
struct BGPPeerSpec {
  /// The one node that has this peering; with neither node nor nodeSelector, every node has it.
  std::string node{};
  std::string nodeSelector{};
  /// The remote address, optionally with a port: "10.0.0.1", "10.0.0.1:179", "[fd00::1]:179".
  std::string peerIP{};
  numorstring::ASNumber asNumber{};
  std::optional<numorstring::ASNumber> localASNumber{};
  std::string peerSelector{};
  /// Deprecated in favour of nextHopMode.
  bool keepOriginalNextHop = false;
  std::optional<NextHopMode> nextHopMode{};
  std::optional<BGPPassword> password{};
  SourceAddress sourceAddress{};
  std::optional<platform::k8s::meta::Duration> maxRestartTime{};
  std::optional<platform::k8s::meta::Duration> keepaliveTime{};
  std::optional<int32_t> numAllowedLocalASNumbers{};
  std::optional<uint8_t> ttlSecurity{};
  std::string reachableBy{};
  /// Names of the BGPFilter resources applied to the peerings, in order.
  std::optional<std::vector<std::string>> filters{};
  std::string localWorkloadSelector{};
  std::optional<ReversePeering> reversePeering{};

  friend bool operator==(const BGPPeerSpec&, const BGPPeerSpec&) = default;
  NEROVA_JSON_CODEC(BGPPeerSpec);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using S = BGPPeerSpec;
    return json::Fields(
        "BGPPeerSpec", json::Field("node", &S::node, json::kOmitEmpty, "omitempty,name"),
        json::Field("nodeSelector", &S::nodeSelector, json::kOmitEmpty, "omitempty,selector"),
        json::Field("peerIP", &S::peerIP, json::kOmitEmpty, "omitempty,IP:port"),
        json::Field("asNumber", &S::asNumber, json::kOmitEmpty),
        json::Field("localASNumber", &S::localASNumber, json::kOmitEmpty),
        json::Field("peerSelector", &S::peerSelector, json::kOmitEmpty, "omitempty,selector"),
        json::Field("keepOriginalNextHop", &S::keepOriginalNextHop, json::kOmitEmpty),
        json::Field("nextHopMode", &S::nextHopMode, json::kOmitEmpty),
        json::Field("password", &S::password, json::kOmitEmpty, "omitempty"),
        json::Field("sourceAddress", &S::sourceAddress, json::kOmitEmpty),
        json::Field("maxRestartTime", &S::maxRestartTime, json::kOmitEmpty),
        json::Field("keepaliveTime", &S::keepaliveTime, json::kOmitEmpty),
        json::Field("numAllowedLocalASNumbers", &S::numAllowedLocalASNumbers, json::kOmitEmpty),
        json::Field("ttlSecurity", &S::ttlSecurity, json::kOmitEmpty),
        json::Field("reachableBy", &S::reachableBy, json::kOmitEmpty, "omitempty,reachableBy"),
        json::Field("filters", &S::filters, json::kOmitEmpty, "omitempty,dive,name"),
        json::Field("localWorkloadSelector", &S::localWorkloadSelector, json::kOmitEmpty, "omitempty,selector"),
        json::Field("reversePeering", &S::reversePeering, json::kOmitEmpty));
  }
};

/// BGPPeer: one peering rule: which nodes peer with which remote address, nodes or workloads.
NEROVA_API_KIND(BGPPeer);

/// The definition's rule for "peerIP": empty; an IPv4 or IPv6 address; "[" IPv6 "]:" port; or
/// an IPv4 address (digits and dots), ":" and a port. A port is 1 to 5 digits with a value from
/// 1 to 65535.
bool IsValidBGPPeerIP(std::string_view text);

/// The checks of the BGPPeer definition on a spec: the peerIP rule, the eight rules on the resource spec
/// as a whole, then the values the definition lists for each enumeration (a present optional
/// value, or a non-empty sourceAddress, must be one of them). For asNumber, empty means 0.
inline constexpr CrdCheck<BGPPeerSpec> kBGPPeerChecks[] = {
    {"peerIP is an address with an optional port", FieldErrorReason::kInvalid,
     "peerIP must be an IP address, optionally with a port as <IPv4>:<port> or [<IPv6>]:<port>",
     [](const BGPPeerSpec& s) { return IsValidBGPPeerIP(s.peerIP); }},
    {"not both node and nodeSelector", FieldErrorReason::kForbidden, "node and nodeSelector cannot both be set",
     [](const BGPPeerSpec& s) { return s.node.empty() || s.nodeSelector.empty(); }},
    {"not both peerIP and peerSelector", FieldErrorReason::kForbidden, "peerIP and peerSelector cannot both be set",
     [](const BGPPeerSpec& s) { return s.peerIP.empty() || s.peerSelector.empty(); }},
    {"no asNumber with peerSelector", FieldErrorReason::kForbidden, "asNumber must be empty when peerSelector is set",
     [](const BGPPeerSpec& s) { return s.peerSelector.empty() || s.asNumber.Value() == 0; }},
    {"no peerIP with localWorkloadSelector", FieldErrorReason::kForbidden,
     "peerIP must be empty when localWorkloadSelector is set",
     [](const BGPPeerSpec& s) { return s.localWorkloadSelector.empty() || s.peerIP.empty(); }},
    {"no peerSelector with localWorkloadSelector", FieldErrorReason::kForbidden,
     "peerSelector must be empty when localWorkloadSelector is set",
     [](const BGPPeerSpec& s) { return s.localWorkloadSelector.empty() || s.peerSelector.empty(); }},
    {"asNumber with localWorkloadSelector", FieldErrorReason::kInvalid,
     "asNumber is required when localWorkloadSelector is set",
     [](const BGPPeerSpec& s) { return s.localWorkloadSelector.empty() || s.asNumber.Value() != 0; }},
    {"reachableBy only with peerIP", FieldErrorReason::kForbidden, "reachableBy must be empty when peerIP is empty",
     [](const BGPPeerSpec& s) { return s.reachableBy.empty() || !s.peerIP.empty(); }},
    {"not both keepOriginalNextHop and nextHopMode", FieldErrorReason::kForbidden,
     "keepOriginalNextHop and nextHopMode cannot both be set; keepOriginalNextHop is deprecated, use nextHopMode "
     "instead",
     [](const BGPPeerSpec& s) { return !s.keepOriginalNextHop || !s.nextHopMode.has_value(); }},
    {"nextHopMode is Auto, Self or Keep", FieldErrorReason::kInvalid,
     "spec.nextHopMode in body should be one of [Auto Self Keep]",
     [](const BGPPeerSpec& s) {
       return !s.nextHopMode.has_value() || *s.nextHopMode == kNextHopModeAuto || *s.nextHopMode == kNextHopModeSelf ||
              *s.nextHopMode == kNextHopModeKeep;
     }},
    {"sourceAddress is UseNodeIP or None", FieldErrorReason::kInvalid,
     "spec.sourceAddress in body should be one of [UseNodeIP None]",
     [](const BGPPeerSpec& s) {
       return s.sourceAddress.empty() || s.sourceAddress == kSourceAddressUseNodeIP ||
              s.sourceAddress == kSourceAddressNone;
     }},
    {"reversePeering is Auto or Manual", FieldErrorReason::kInvalid,
     "spec.reversePeering in body should be one of [Auto Manual]",
     [](const BGPPeerSpec& s) {
       return !s.reversePeering.has_value() || *s.reversePeering == kReversePeeringAuto ||
              *s.reversePeering == kReversePeeringManual;
     }},
};

}  // namespace nerova::api
